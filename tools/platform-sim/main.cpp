// platform-sim: plays the IoT platform for demos and end-to-end tests of the IEC 104 relay.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "console.h"
#include "live_publisher.h"
#include "platform_services.h"
#include "registration.h"
#include "sim_options.h"

namespace {

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : sep) + s;
  return out;
}

std::string liveText(const relay::sim::Options& o) {
  const std::string where = !o.rabbit.empty()  ? "rabbitmq " + o.rabbit
                            : !o.kafka.empty() ? "kafka " + o.kafka
                            : o.kafkaMock      ? std::string("the kafka mock cluster")
                                               : o.mqtt;
  if (where.empty()) return "live data off";
  if (!o.hasLive || o.live.empty()) return "no live records for " + where;
  std::ostringstream s;
  s << "publishing " << o.live.size() << " records to " << where;
  if (o.rate > 0) {
    s << " every " << std::llround(1000.0 / o.rate) << " ms";
  } else {
    s << " once";
  }
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace relay::sim;
  // Every thread started from here on inherits the mask; sigwait below is the one place that
  // handles these signals.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Options opts;
  try {
    opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    std::cerr << "platform-sim: " << e.what() << "\n";
    return 2;
  }
  if (opts.help) {
    std::cout << Usage();
    return 0;
  }

  // Declared in the order that lets the server stop before the publisher its threads call.
  Console console(opts.commandsPath);
  std::unique_ptr<KafkaMockHost> kafkaMock;  // outlives the publisher and every client of it
  std::unique_ptr<LivePublisher> live;
  Platform platform(opts, console);
  std::unique_ptr<Registration> registration;
  try {
    if (opts.kafkaMock) {
      kafkaMock = std::make_unique<KafkaMockHost>();
      console.Line("kafka mock brokers: " + kafkaMock->Bootstraps());
    }
    const bool queued = !opts.rabbit.empty() || !opts.kafka.empty() || kafkaMock;
    if ((queued || !opts.mqtt.empty()) && !opts.live.empty()) {
      live = std::make_unique<LivePublisher>(opts, console, kafkaMock ? kafkaMock->Bootstraps() : std::string());
      // Set before the server runs: stream threads read the callback without a lock.
      LivePublisher* p = live.get();
      platform.OnStarted([p] { p->PublishAll(); });
    }
    platform.Start();
    registration = std::make_unique<Registration>(opts);
    std::vector<std::string> services(std::begin(kRegisteredServices), std::end(kRegisteredServices));
    registration->Register(services, platform.Address());
  } catch (const UsageError& e) {
    std::cerr << "platform-sim: " << e.what() << "\n";
    return 2;
  }
  if (live) {
    live->Start();
    // Changes on demand, one line each; the reader ends with standard input and is left to the
    // process's end, since nothing can interrupt a blocking read.
    std::thread([p = live.get(), &console] {
      std::string line;
      while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        try {
          auto set = relay::sim::ParseSetLine(line);
          console.Line("set: " + set.table + "/" + set.record + " " + set.field + "=" + set.value.dump());
          p->Set(set.table, set.record, set.field, set.value);
        } catch (const relay::sim::UsageError& e) {
          console.Line(std::string("input refused: ") + e.what());
        }
      }
    }).detach();
  }
  console.Line("platform-sim: grpc on " + platform.Address() + " (datarelay, core, driver, spm), registered in etcd " +
               join(opts.etcd, ",") + ", " + liveText(opts));
  console.Line("platform-sim ready");

  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      platform.SetLatestOn(false);
      console.Line("latest-data query off");
    } else if (sig == SIGUSR2) {
      platform.SetLatestOn(true);
      console.Line("latest-data query on");
    } else {
      break;
    }
  }
  // Stop order: no new live data, registry entries gone (so no gateway finds a dead address),
  // then the server, which ends the gateway's open streams.
  if (live) live->Stop();
  const bool removed = registration->Remove();
  platform.Stop();
  console.Line("platform-sim stopped");
  return removed ? 0 : 1;
}
