// The event journal's cost per event on a real disk: appending batches of 1 and of 16 events to a
// group held at its bound (each append also removes as many of the oldest), acknowledging 1 and
// 16 events at a time, and loading a full group of 10,000 events as a restart does. The database
// is made in a temporary folder under $TMPDIR (default /tmp), which must be on disk, not tmpfs,
// for the figures to mean what they say. WAL checkpoints (with their syncs) happen inside the
// timed calls, as they do in service.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures/server_process.h"
#include "iec104/elements.h"
#include "service/event_journal.h"

namespace relay::bench {
namespace {

using service::EventJournal;
using service::JournalEntry;

constexpr std::size_t kBound = 10000;

service::Event change(uint64_t seq) {
  service::Event e;
  e.rtu = 1;
  e.type = iec104::TypeId::M_ME_NC_1;
  e.item.Address = static_cast<int64_t>(16385 + seq % 2000);
  e.item.Value = static_cast<double>(seq) * 0.25;
  e.item.time = iec104::cp56FromUnixMillis(1'765'000'000'000 + static_cast<int64_t>(seq));
  return e;
}

// Appends events `next`, `next` + 1, ... in batches until `n` more are stored; returns the next
// seq.
uint64_t fill(EventJournal& j, uint64_t next, std::size_t n, std::size_t bound) {
  std::vector<JournalEntry> batch;
  for (std::size_t done = 0; done < n;) {
    batch.clear();
    for (; batch.size() < 256 && done < n; ++done, ++next) batch.push_back({next, change(next)});
    if (Error e = j.Append("bench", batch, bound)) return 0;
  }
  return next;
}

struct Journal {
  fixtures::TempDir dir{"relay-journal-bench"};
  std::unique_ptr<EventJournal> j;
  std::string error;
  Journal() {
    auto opened = EventJournal::Open(dir.path() + "/journal");
    if (opened) {
      j = std::move(*opened);
    } else {
      error = opened.error().text();
    }
  }
};

void BM_JournalAppend(benchmark::State& state) {
  const auto batchSize = static_cast<std::size_t>(state.range(0));
  Journal journal;
  if (!journal.j) {
    state.SkipWithError(journal.error.c_str());
    return;
  }
  uint64_t next = fill(*journal.j, 1, kBound, kBound);
  if (next == 0) {
    state.SkipWithError("filling the journal failed");
    return;
  }
  std::vector<JournalEntry> batch(batchSize);
  for (auto _ : state) {
    for (auto& entry : batch) {
      entry = {next, change(next)};
      ++next;
    }
    if (Error e = journal.j->Append("bench", batch, kBound)) {
      state.SkipWithError(e.text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batchSize));
}
BENCHMARK(BM_JournalAppend)->Arg(1)->Arg(16)->UseRealTime();

void BM_JournalAcknowledge(benchmark::State& state) {
  const auto perCall = static_cast<uint64_t>(state.range(0));
  constexpr std::size_t kChunk = 50000;
  Journal journal;
  if (!journal.j) {
    state.SkipWithError(journal.error.c_str());
    return;
  }
  uint64_t next = fill(*journal.j, 1, kChunk, 1 << 30);
  if (next == 0) {
    state.SkipWithError("filling the journal failed");
    return;
  }
  uint64_t acked = 0;
  for (auto _ : state) {
    if (acked + perCall >= next) {
      state.PauseTiming();
      next = fill(*journal.j, next, kChunk, 1 << 30);
      state.ResumeTiming();
      if (next == 0) {
        state.SkipWithError("filling the journal failed");
        return;
      }
    }
    acked += perCall;
    if (Error e = journal.j->Acknowledge("bench", acked)) {
      state.SkipWithError(e.text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perCall));
}
BENCHMARK(BM_JournalAcknowledge)->Arg(1)->Arg(16)->UseRealTime();

void BM_JournalLoad(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Journal journal;
  if (!journal.j) {
    state.SkipWithError(journal.error.c_str());
    return;
  }
  if (fill(*journal.j, 1, n, n) == 0) {
    state.SkipWithError("filling the journal failed");
    return;
  }
  for (auto _ : state) {
    auto loaded = journal.j->Load("bench", n);
    if (!loaded || loaded->events.size() != n) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(loaded->events.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_JournalLoad)->Arg(10000)->UseRealTime();

}  // namespace
}  // namespace relay::bench
