// The session's frame builder as a session runs it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "logger/logger.h"
#include "service/client.h"
#include "service/compatible_link.h"
#include "service/station.h"

namespace {

using relay::models::DeviceFloatValueItem;

std::vector<DeviceFloatValueItem> normalized40() {
  std::vector<DeviceFloatValueItem> items;
  for (int i = 0; i < 40; ++i) items.push_back({i, 1000.0 + i * 37.5});
  return items;
}

struct NullSink : relay::logger::Sink {
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.size()); }
};

// The whole builder as a session runs it: counter step under the lock, octets, the info line
// with the frame in hexadecimal (formatted into a sink that discards it) and the queue hand-off.
void BM_BuildNormalized40(benchmark::State& state) {
  const auto saved = relay::logger::Default();
  relay::logger::Config c;
  c.Level = 4;
  relay::logger::SetDefault(relay::logger::NewLogger(c, std::make_shared<NullSink>()));
  const auto items = normalized40();
  asio::io_context io;
  relay::service::Client session(io.get_executor());
  relay::service::Station station(relay::service::StationParts{});
  relay::service::CompatibleLink link(session, station);
  for (auto _ : state) {
    asio::co_spawn(io, link.sendtNormalizeYC(1, items), asio::detached);
    io.restart();
    io.run();
    auto f = session.takeQueued();
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations() * 40);
  relay::logger::SetDefault(saved);
}
BENCHMARK(BM_BuildNormalized40);

}  // namespace
