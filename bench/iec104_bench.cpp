// IEC 104 codec: decoding what masters send and building what the station answers.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "logger/logger.h"
#include "service/apdu.h"
#include "service/client.h"
#include "service/frame_builder.h"

namespace {

using relay::models::DeviceFloatValueItem;
using relay::service::APDU;

// A general interrogation request body: control field, C_IC_NA_1, cause 6, common address 1.
const std::vector<uint8_t> kGeneralInterrogation = {0x00, 0x00, 0x00, 0x00, 0x64, 0x01, 0x06,
                                                    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x14};

// 60 single points, each with its own address: the largest type-1 ASDU a frame holds.
std::vector<uint8_t> singlePoints60() {
  std::vector<uint8_t> body = {0x00, 0x00, 0x00, 0x00, 0x01, 60, 0x14, 0x00, 0x01, 0x00};
  for (int i = 0; i < 60; ++i) {
    const int ioa = 0x6201 + i;
    body.push_back(static_cast<uint8_t>(ioa));
    body.push_back(static_cast<uint8_t>(ioa >> 8));
    body.push_back(0x00);
    body.push_back(static_cast<uint8_t>(i % 2));
  }
  return body;
}

std::vector<DeviceFloatValueItem> normalized40() {
  std::vector<DeviceFloatValueItem> items;
  for (int i = 0; i < 40; ++i) items.push_back({i, 1000.0 + i * 37.5});
  return items;
}

void BM_DecodeGeneralInterrogation(benchmark::State& state) {
  for (auto _ : state) {
    APDU apdu;
    auto err = apdu.parseAPDU(kGeneralInterrogation);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(apdu);
  }
}
BENCHMARK(BM_DecodeGeneralInterrogation);

void BM_DecodeSinglePoints60(benchmark::State& state) {
  const auto body = singlePoints60();
  for (auto _ : state) {
    APDU apdu;
    auto err = apdu.parseAPDU(body);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(apdu);
  }
  state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_DecodeSinglePoints60);

// The octets alone: counters given, no lock, no log, no queue.
void BM_EncodeNormalized40(benchmark::State& state) {
  const auto items = normalized40();
  for (auto _ : state) {
    auto frame = relay::service::encodeNormalizeYC(7, 3, 1, items);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * 40);
}
BENCHMARK(BM_EncodeNormalized40);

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
  relay::service::Client client(io.get_executor());
  for (auto _ : state) {
    asio::co_spawn(io, client.sendtNormalizeYC(1, items), asio::detached);
    io.restart();
    io.run();
    client.sendChan.try_receive([](asio::error_code, relay::service::Frame f) { benchmark::DoNotOptimize(f); });
  }
  state.SetItemsProcessed(state.iterations() * 40);
  relay::logger::SetDefault(saved);
}
BENCHMARK(BM_BuildNormalized40);

}  // namespace
