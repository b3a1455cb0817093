// IEC 104 codec alone: decoding what masters send and encoding what the station answers.
#include <benchmark/benchmark.h>

#include <vector>

#include "iec104/apdu.h"
#include "iec104/frames.h"

namespace {

using relay::iec104::APDU;
using relay::iec104::PointValue;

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

// Points 0..39 at the station's monitored addresses (0x6201 + point number).
std::vector<PointValue> normalized40() {
  std::vector<PointValue> items;
  for (int i = 0; i < 40; ++i) items.push_back({0x6201 + i, 1000.0 + i * 37.5});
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
    auto frame = relay::iec104::encodeNormalizeYC(7, 3, 1, items);
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations() * 40);
}
BENCHMARK(BM_EncodeNormalized40);

}  // namespace

BENCHMARK_MAIN();
