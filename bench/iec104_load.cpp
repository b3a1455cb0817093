// Many idle masters on one station process, measured from outside it.
//
//   iec104_load [--sessions N] [--points P] [--gis K] [--interrogate 1] [--standard 1]
//
// Starts a station (this program with --station, a process of its own: common address 1 with P
// cached single points and P normalised values, info records into a JSON file), times K general
// interrogations of it from one master, opens N more sessions (STARTDT each) and keeps them alive
// with TESTFR, reads the station's resident memory and the octets its allocator has handed out
// before and after, and times K interrogations again while they are open. With --interrogate 1
// each of the N masters runs one general interrogation after its STARTDT, so that the memory
// figures are those of sessions idle after an answer (slow: N interrogations of 2P points).
// With --standard 1 the station runs the standard profile (its link layer, request worker, event
// sender and timers in every session); the masters acknowledge as its w asks.
// Raises its own open-file limit; the station raises its own. Prints one CSV row in the
// benchmark library's form (bench/run puts it in its table).
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station.h"

extern char** environ;

namespace {

using namespace relay;
using namespace relay::bench;

const Bytes kTestFrAct{0x68, 0x04, 0x43, 0x00, 0x00, 0x00};

int runStation(int points, bool standard) {
  RaiseFileLimit();
  BenchLogs logs(4);
  // The load is the measure here, not the session limit (10,000 by default, which the idle
  // masters and the interrogating one together exceed).
  service::ServerOptions opts;
  opts.maxConnections = 1000000;
  if (standard) opts.link.profile = service::Profile::Standard;
  Station station(points, opts);
  std::printf("%u\n", static_cast<unsigned>(station.server->ListenPort()));
  std::fflush(stdout);
  // Every 'h' on the pipe asks for the octets the allocator has handed out and not taken back:
  // beside the resident memory, it tells what the sessions hold from what the allocator keeps.
  // The log records still queued for the writer thread are written first: they are not the
  // sessions' (an interrogation logs hundreds of frames).
  char c;
  while (::read(0, &c, 1) > 0) {
    if (c != 'h') continue;
    logger::Flush();
    const struct mallinfo2 mi = ::mallinfo2();
    std::printf("%zu\n", mi.uordblks + mi.hblkhd);
    std::fflush(stdout);
  }
  return 0;
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double medianMs(Interrogator& gi, int k) {
  std::vector<double> t;
  for (int i = 0; i < k; ++i) t.push_back(gi.timed() * 1e3);
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The station as a child process: its port and pid; closing `toChild` ends it.
struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
  uint16_t port = 0;
};

std::string readLine(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// The octets the station's allocator has handed out and not taken back.
long heapBytes(const Child& c) {
  if (::write(c.toChild, "h", 1) != 1) return 0;
  const std::string line = readLine(c.fromChild);
  return line.empty() ? 0 : std::stol(line);
}

Child spawnStation(int points, bool standard) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string pts = std::to_string(points);
  char self[] = "/proc/self/exe";
  char flag[] = "--station";
  std::vector<char> p(pts.begin(), pts.end());
  p.push_back('\0');
  char profile[] = "--standard";
  char one[] = "1";
  char* argv[] = {self, flag, p.data(), standard ? profile : nullptr, one, nullptr};
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("spawn failed");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.toChild = in[1];
  c.fromChild = out[0];
  const std::string line = readLine(c.fromChild);
  if (line.empty()) throw std::runtime_error("station did not start");
  c.port = static_cast<uint16_t>(std::stoi(line));
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10000, points = 10000, gis = 15;
  bool interrogate = false, standard = false, station = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--station") {
      station = true;
      points = v;
    } else if (a == "--sessions")
      sessions = v;
    else if (a == "--points")
      points = v;
    else if (a == "--gis")
      gis = v;
    else if (a == "--interrogate")
      interrogate = v != 0;
    else if (a == "--standard")
      standard = v != 0;
  }
  if (station) return runStation(points, standard);
  RaiseFileLimit();
  Child child = spawnStation(points, standard);
  // A standard master starts data transfer before it asks, and acknowledges every w frames.
  const int w = standard ? service::LinkSettings().w : 0;

  // A standard master reads the end of initialisation of common address 1 after STARTDT con.
  const std::vector<uint16_t> commons = standard ? std::vector<uint16_t>{1} : std::vector<uint16_t>{};
  RawMaster probe(child.port, std::chrono::seconds(60));
  const uint16_t probeReceived = standard ? probe.startDataTransfer(commons) : 0;
  Interrogator gi(probe, w, probeReceived);
  gi.run();  // warm-up
  const double unloaded = medianMs(gi, gis);

  const long heapBefore = heapBytes(child);
  const long before = residentKiB(child.pid);
  std::vector<std::unique_ptr<RawMaster>> masters;
  masters.reserve(sessions);
  int opened = 0;
  // Opening can take longer than the station's idle deadline (slowly with --interrogate): the
  // sessions already open, and the probe, get a TESTFR every few seconds meanwhile.
  auto lastRound = std::chrono::steady_clock::now();
  for (int i = 0; i < sessions; ++i) {
    try {
      if (std::chrono::steady_clock::now() - lastRound > std::chrono::seconds(5)) {
        probe.send(kTestFrAct);
        probe.readFrame();
        for (auto& m : masters) {
          m->send(kTestFrAct);
          m->readFrame();
        }
        lastRound = std::chrono::steady_clock::now();
      }
      masters.push_back(std::make_unique<RawMaster>(child.port, std::chrono::seconds(30)));
      const uint16_t received = masters.back()->startDataTransfer(commons);
      if (interrogate) {
        Interrogator(*masters.back(), w, received).run();
      } else if (received > 0) {
        // Acknowledged, or t1 would end the idle session.
        masters.back()->send({0x68, 0x04, 0x01, 0x00, static_cast<uint8_t>(received << 1), 0x00});
      }
      ++opened;
    } catch (const std::exception& e) {
      std::cerr << "iec104_load: session " << i << ": " << e.what() << "\n";
      break;
    }
  }
  const long heapAfter = heapBytes(child);
  const long after = residentKiB(child.pid);

  // TESTFR on every session in turn, well inside the station's idle deadline, until stopped.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<int> served{0};
  std::thread keepAlive([&] {
    while (true) {
      int ok = 0;
      for (auto& m : masters) {
        try {
          m->send(kTestFrAct);
          m->readFrame();
          ++ok;
        } catch (const std::exception&) {
        }
      }
      served = ok;
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, std::chrono::seconds(5), [&] { return stop; })) return;
    }
  });

  const double loaded = medianMs(gi, gis);
  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  keepAlive.join();

  const double perSession = opened > 0 ? (after - before) * 1024.0 / opened : 0;
  const double heapPerSession = opened > 0 ? static_cast<double>(heapAfter - heapBefore) / opened : 0;
  std::printf(
      "name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,"
      "error_message,sessions,served,rss_bytes_per_session,heap_bytes_per_session,gi_unloaded_ms,gi_loaded_ms,"
      "ratio_loaded\n");
  std::printf("\"BM_StationUnderIdleMasters/%d\",%d,%f,%f,ms,,,,,,%d,%d,%f,%f,%f,%f,%f\n", sessions, gis, loaded,
              loaded, opened, served.load(), perSession, heapPerSession, unloaded, loaded,
              unloaded > 0 ? loaded / unloaded : 0);
  masters.clear();
  ::close(child.toChild);
  ::close(child.fromChild);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return opened == sessions && served == sessions ? 0 : 1;
}
