#include "service/event_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fixtures/server_process.h"
#include "service/test_support.h"

namespace relay::service {
namespace {

namespace fs = std::filesystem;
using iec104::TypeId;

// Every field of an event, the value as its bits, in a form gtest compares and prints.
auto fields(const Event& e) {
  const auto& t = e.item.time;
  return std::make_tuple(e.rtu, static_cast<int>(e.type), e.item.Address, std::bit_cast<uint64_t>(e.item.Value),
                         static_cast<int>(e.item.quality), static_cast<int>(e.item.sequence), t.milliseconds,
                         static_cast<int>(t.minute), t.invalid, static_cast<int>(t.hour), t.summerTime,
                         static_cast<int>(t.day), static_cast<int>(t.weekday), static_cast<int>(t.month),
                         static_cast<int>(t.year));
}

Event event(uint16_t rtu, TypeId type, int64_t address, double value, uint8_t quality = 0) {
  Event e;
  e.rtu = rtu;
  e.type = type;
  e.item.Address = address;
  e.item.Value = value;
  e.item.quality = quality;
  e.item.time = iec104::cp56FromUnixMillis(1'765'000'000'000);
  return e;
}

// The event of seq `seq` in the tests that only need distinct events.
Event numbered(uint64_t seq) {
  static constexpr TypeId kTypes[] = {TypeId::M_SP_NA_1, TypeId::M_ME_NC_1, TypeId::M_IT_TB_1};
  Event e = event(static_cast<uint16_t>(seq % 7 + 1), kTypes[seq % 3], static_cast<int64_t>(seq % 65536),
                  static_cast<double>(seq) / 8);
  e.item.sequence = static_cast<uint8_t>(seq % 32);
  e.item.time = iec104::cp56FromUnixMillis(1'765'000'000'000 + static_cast<int64_t>(seq) * 1001);
  return e;
}

std::vector<JournalEntry> entries(uint64_t from, uint64_t to) {
  std::vector<JournalEntry> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back({s, numbered(s)});
  return out;
}

std::vector<uint64_t> seqs(const EventJournal::Loaded& l) {
  std::vector<uint64_t> out;
  for (const auto& e : l.events) out.push_back(e.seq);
  return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

class EventJournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventJournal> open() {
    auto j = EventJournal::Open(folder);
    if (!j) ADD_FAILURE() << j.error().text();
    return j ? std::move(*j) : nullptr;
  }
  EventJournal::Loaded load(EventJournal& j, const std::string& group, std::size_t bound = 1000) {
    auto l = j.Load(group, bound);
    if (!l) ADD_FAILURE() << l.error().text();
    return l ? *l : EventJournal::Loaded{};
  }
  std::size_t count(EventJournal& j, const std::string& group) {
    auto c = j.Count(group);
    if (!c) ADD_FAILURE() << c.error().text();
    return c ? *c : 0;
  }

  fixtures::TempDir dir{"relay-journal"};
  std::string folder = dir.path() + "/journal";
};

// Every field comes back as appended, after the journal was closed and opened again: each
// monitored type as the platform's changes make them (MakeEvent gives finite values inside the
// type's range, or 0 with IV), and the values and times no change makes but the journal must not
// alter either (NaN payloads, -0, infinities, CP56Time2a fields beyond their ranges).
TEST_F(EventJournalTest, EveryFieldRoundTrips) {
  std::vector<Event> table = {
      event(1, TypeId::M_SP_NA_1, 1, 1),
      event(2, TypeId::M_DP_NA_1, 2, 2, iec104::kQualityNotTopical),
      event(3, TypeId::M_ME_NA_1, 3, -0.999969482421875),
      event(4, TypeId::M_ME_NB_1, 65535, -32768),
      event(5, TypeId::M_ME_NC_1, 4, 3.4028234663852886e38),
      event(6, TypeId::M_IT_NA_1, 5, -2147483648.0),
      event(7, TypeId::M_SP_TB_1, 6, 0, iec104::kQualityInvalid | iec104::kQualityNotTopical),
      event(8, TypeId::M_DP_TB_1, 7, 3, 0xF1),
      event(9, TypeId::M_ME_TD_1, 8, 0.1),
      event(10, TypeId::M_ME_TE_1, 9, 32767),
      event(11, TypeId::M_ME_TF_1, 10, 1e-310),
      event(65535, TypeId::M_IT_TB_1, 16777215, 2147483647.0, iec104::kQualityInvalid),
      event(0, TypeId::M_ME_TF_1, -1, -0.0),
      event(12, TypeId::M_ME_NC_1, std::numeric_limits<int64_t>::min(), std::bit_cast<double>(0x7FF4000000000123ull)),
      event(13, TypeId::M_ME_NC_1, std::numeric_limits<int64_t>::max(), -std::numeric_limits<double>::infinity()),
      event(14, static_cast<TypeId>(255), 70000, std::numeric_limits<double>::quiet_NaN(), 0xFF),
  };
  table[5].item.sequence = 31;
  table[11].item.sequence = 17;
  table[7].item.time = {59999, 59, true, 23, true, 31, 7, 12, 99};
  table[8].item.time = {0, 0, false, 0, false, 1, 0, 1, 0};
  table[9].item.time = {1, 2, false, 3, true, 4, 5, 6, 7};
  table[15].item.time = {65535, 255, true, 255, true, 255, 255, 255, 255};

  std::vector<JournalEntry> in;
  for (std::size_t i = 0; i < table.size(); ++i) in.push_back({i + 1, table[i]});
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_FALSE(j->Append("A", in, 100));
  }
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(folder + "/events.db"));

  auto j = open();
  ASSERT_TRUE(j);
  const auto loaded = load(*j, "A");
  ASSERT_EQ(loaded.events.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loaded.events[i].seq, i + 1);
    EXPECT_EQ(fields(loaded.events[i].event), fields(table[i]));
  }
  EXPECT_EQ(loaded.nextSeq, table.size() + 1);
}

// A group keeps its newest `bound` events, whether they came one by one, in batches, or in one
// batch larger than the bound; Load's own bound takes the newest. Groups do not share events,
// seqs or bounds.
TEST_F(EventJournalTest, BoundDropsTheOldest) {
  auto j = open();
  ASSERT_TRUE(j);
  for (uint64_t s = 1; s <= 5; ++s) ASSERT_FALSE(j->Append("A", entries(s, s), 3));
  ASSERT_FALSE(j->Append("B", entries(1, 2), 100));
  EXPECT_EQ(seqs(load(*j, "A")), range(3, 5));
  EXPECT_EQ(count(*j, "A"), 3u);

  ASSERT_FALSE(j->Append("A", entries(6, 9), 3));
  EXPECT_EQ(seqs(load(*j, "A")), range(7, 9));
  ASSERT_FALSE(j->Append("A", entries(10, 15), 3));
  EXPECT_EQ(seqs(load(*j, "A")), range(13, 15));
  EXPECT_EQ(seqs(load(*j, "A", 2)), range(14, 15));
  EXPECT_EQ(load(*j, "A", 2).nextSeq, 16u);
  EXPECT_TRUE(load(*j, "A", 0).events.empty());

  // A smaller bound than before trims at the next append.
  ASSERT_FALSE(j->Append("A", entries(16, 16), 1));
  const auto last = load(*j, "A");
  ASSERT_EQ(seqs(last), range(16, 16));
  // The events themselves are the ones appended under those seqs.
  EXPECT_EQ(fields(last.events[0].event), fields(numbered(16)));

  EXPECT_EQ(seqs(load(*j, "B")), range(1, 2));
  EXPECT_EQ(load(*j, "B").nextSeq, 3u);
  EXPECT_EQ(load(*j, "never stored").nextSeq, 1u);
  EXPECT_EQ(count(*j, "never stored"), 0u);
}

// Acknowledging removes up to and including the seq; the seq the next event takes survives the
// removal and a reopen, and appends that would reuse or reorder seqs are refused whole.
TEST_F(EventJournalTest, AcknowledgeRemovesUpToTheSeqAndNextSeqSurvives) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_FALSE(j->Append("A", entries(1, 5), 100));
    ASSERT_FALSE(j->Append("B", entries(1, 5), 100));
    ASSERT_FALSE(j->Acknowledge("A", 3));
    EXPECT_EQ(seqs(load(*j, "A")), range(4, 5));
    EXPECT_EQ(seqs(load(*j, "B")), range(1, 5));
    ASSERT_FALSE(j->Acknowledge("A", 3));
    ASSERT_FALSE(j->Acknowledge("A", 5));
    EXPECT_EQ(count(*j, "A"), 0u);
    ASSERT_FALSE(j->Acknowledge("never stored", 10));
    EXPECT_EQ(count(*j, "never stored"), 0u);
  }
  auto j = open();
  ASSERT_TRUE(j);
  auto a = load(*j, "A");
  EXPECT_TRUE(a.events.empty());
  EXPECT_EQ(a.nextSeq, 6u);

  // Seqs at or below what the group has had, and batches out of order, change nothing.
  EXPECT_TRUE(j->Append("A", entries(5, 6), 100));
  EXPECT_TRUE(j->Append("B", entries(3, 3), 100));
  const std::vector<JournalEntry> backwards = {{8, numbered(8)}, {7, numbered(7)}};
  EXPECT_TRUE(j->Append("A", backwards, 100));
  const std::vector<JournalEntry> zero = {{0, numbered(0)}};
  EXPECT_TRUE(j->Append("C", zero, 100));
  EXPECT_EQ(load(*j, "A").nextSeq, 6u);
  EXPECT_EQ(seqs(load(*j, "B")), range(1, 5));
  EXPECT_EQ(load(*j, "C").nextSeq, 1u);

  // Seqs may skip; acknowledging past the newest empties the group and keeps its next seq.
  const std::vector<JournalEntry> gaps = {{10, numbered(10)}, {12, numbered(12)}};
  ASSERT_FALSE(j->Append("A", gaps, 100));
  ASSERT_FALSE(j->Acknowledge("A", 11));
  EXPECT_EQ(seqs(load(*j, "A")), range(12, 12));
  ASSERT_FALSE(j->Acknowledge("A", std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(count(*j, "A"), 0u);
  EXPECT_EQ(load(*j, "A").nextSeq, 13u);
}

// Groups no longer configured go, with one line each; the others keep their events and seqs.
TEST_F(EventJournalTest, RetainRemovesTheGroupsNotNamed) {
  testing::LogCapture log;
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_FALSE(j->Append("站A", entries(1, 3), 100));
  ASSERT_FALSE(j->Append("B", entries(1, 2), 100));
  ASSERT_FALSE(j->Append("C", entries(1, 4), 100));
  ASSERT_FALSE(j->Acknowledge("C", 4));
  ASSERT_FALSE(j->Append("D", entries(1, 1), 100));
  log.take();

  ASSERT_FALSE(j->Retain({"站A", "D", "not stored"}));
  const std::vector<testing::LogLine> want = {{"INFO", "冗余组已不在配置中, 删除其事件日志: 组=B,事件=2"},
                                              {"INFO", "冗余组已不在配置中, 删除其事件日志: 组=C,事件=0"}};
  auto lines = log.take();
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.msg < b.msg; });
  EXPECT_EQ(lines, want);

  EXPECT_EQ(seqs(load(*j, "站A")), range(1, 3));
  EXPECT_EQ(seqs(load(*j, "D")), range(1, 1));
  EXPECT_EQ(count(*j, "B"), 0u);
  // A removed group is forgotten: configured again, it starts over.
  EXPECT_EQ(load(*j, "B").nextSeq, 1u);
  EXPECT_EQ(load(*j, "C").nextSeq, 1u);

  ASSERT_FALSE(j->Retain({"站A", "D"}));
  EXPECT_TRUE(log.take().empty());
  ASSERT_FALSE(j->Retain({}));
  EXPECT_EQ(log.take().size(), 2u);
  EXPECT_EQ(count(*j, "站A"), 0u);
}

// A child process appends batches without pause and reports each seq that Append returned for;
// it is killed with SIGKILL right after such a report, most likely inside a later Append. Every
// reported event is found on reopening, the journal holds whole batches only, and the events are
// those appended.
TEST_F(EventJournalTest, EventsSurviveTheProcessBeingKilled) {
  constexpr uint64_t kBatch = 4;
  constexpr uint64_t kReportsBeforeKill = 150;
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    auto j = EventJournal::Open(folder);
    if (!j) ::_exit(2);
    for (uint64_t seq = 1;; seq += kBatch) {
      if ((*j)->Append("g", entries(seq, seq + kBatch - 1), 1 << 20)) ::_exit(3);
      const uint64_t last = seq + kBatch - 1;
      if (::write(pipeFds[1], &last, sizeof last) != sizeof last) ::_exit(4);
    }
  }
  ::close(pipeFds[1]);
  uint64_t reported = 0;
  uint64_t reports = 0;
  auto readReport = [&] {
    uint64_t v = 0;
    std::size_t got = 0;
    while (got < sizeof v) {
      const ssize_t n = ::read(pipeFds[0], reinterpret_cast<char*>(&v) + got, sizeof v - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    reported = v;
    ++reports;
    return true;
  };
  while (reports < kReportsBeforeKill && readReport()) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Reports written before the kill are still in the pipe.
  while (readReport()) {
  }
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status " << WEXITSTATUS(status);
  ASSERT_EQ(reports * kBatch, reported);
  ASSERT_GE(reports, kReportsBeforeKill);

  auto j = open();
  ASSERT_TRUE(j);
  const auto loaded = load(*j, "g", 1 << 20);
  ASSERT_GE(loaded.events.size(), reported);
  EXPECT_EQ(loaded.events.size() % kBatch, 0u);
  EXPECT_EQ(loaded.nextSeq, loaded.events.size() + 1);
  for (std::size_t i = 0; i < loaded.events.size(); ++i) {
    ASSERT_EQ(loaded.events[i].seq, i + 1);
    ASSERT_EQ(fields(loaded.events[i].event), fields(numbered(i + 1)));
  }
}

// A database that cannot be used is an error from Open naming the folder and the cause; the
// journal's own file left by a clean run opens again.
TEST_F(EventJournalTest, OpenReportsFilesItCannotUse) {
  struct Case {
    std::string name;
    std::function<void(const std::string& folder)> prepare;
    std::string cause;
  };
  auto journalWith = [](const std::string& f, uint64_t events) {
    auto j = EventJournal::Open(f);
    ASSERT_TRUE(j) << j.error().text();
    ASSERT_FALSE((*j)->Append("g", entries(1, events), events));
  };
  auto overwrite = [](const std::string& path, std::size_t at, const std::string& octets) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(octets.data(), static_cast<std::streamsize>(octets.size()));
  };
  const std::vector<Case> cases = {
      {"not a database",
       [](const std::string& f) {
         fs::create_directories(f);
         fixtures::WriteFile(f + "/events.db", std::string(8192, 'x'));
       },
       "file is not a database"},
      {"a damaged page",
       [&](const std::string& f) {
         journalWith(f, 3000);
         const auto size = fs::file_size(f + "/events.db");
         ASSERT_GT(size, 8 * 4096u);
         overwrite(f + "/events.db", 4 * 4096, std::string(4096, '\xA5'));
       },
       "database disk image is malformed"},
      {"a foreign schema",
       [](const std::string& f) {
         fs::create_directories(f);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((f + "/events.db").c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE events(x); CREATE TABLE groups(y)", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       "no such column"},
      {"a newer format",
       [](const std::string& f) {
         fs::create_directories(f);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((f + "/events.db").c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       },
       "format 7"},
      {"the folder is a file", [](const std::string& f) { fixtures::WriteFile(f, "x"); }, "not a folder"},
      {"events.db is a folder", [](const std::string& f) { fs::create_directories(f + "/events.db"); },
       "unable to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = dir.path() + "/" + c.name;
    c.prepare(f);
    if (::testing::Test::HasFatalFailure()) return;
    auto j = EventJournal::Open(f);
    ASSERT_FALSE(j);
    const std::string text = j.error().text();
    EXPECT_NE(text.find(f), std::string::npos) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
}

// The journal's folder belongs to one journal at a time (one gateway process): a second one is
// refused at open, whether the database was new or already there, and is free after the first
// closed.
TEST_F(EventJournalTest, OneJournalAtATimePerFolder) {
  for (uint64_t seq : {1, 2}) {
    SCOPED_TRACE(seq == 1 ? "new" : "existing");
    {
      auto first = open();
      ASSERT_TRUE(first);
      auto second = EventJournal::Open(folder);
      ASSERT_FALSE(second);
      EXPECT_NE(second.error().text().find("database is locked"), std::string::npos) << second.error().text();
      ASSERT_FALSE(first->Append("g", entries(seq, seq), 100));
    }
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(seqs(load(*again, "g")), range(seq, seq));
    ASSERT_FALSE(again->Acknowledge("g", seq));
  }
}

// A row whose body does not decode is skipped with a warning; the others load, and appends and
// acknowledgements go on.
TEST_F(EventJournalTest, RowsThatDoNotDecodeAreSkipped) {
  {
    auto j = open();
    ASSERT_TRUE(j);
    ASSERT_FALSE(j->Append("g", entries(1, 5), 100));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/events.db").c_str(), &db), SQLITE_OK);
  const char* damage =
      "UPDATE events SET body = x'0102' WHERE seq = 2;"
      "UPDATE events SET body = x'02' || substr(body, 2) WHERE seq = 3;"
      "UPDATE events SET body = 'text' WHERE seq = 4;";
  ASSERT_EQ(sqlite3_exec(db, damage, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  testing::LogCapture log;
  auto j = open();
  ASSERT_TRUE(j);
  const auto loaded = load(*j, "g");
  ASSERT_EQ(seqs(loaded), (std::vector<uint64_t>{1, 5}));
  EXPECT_EQ(fields(loaded.events[1].event), fields(numbered(5)));
  EXPECT_EQ(loaded.nextSeq, 6u);
  const std::vector<testing::LogLine> want = {
      {"WARN", "事件日志中的事件无法解码, 已跳过: 组=g,序号=4,长度=4"},
      {"WARN", "事件日志中的事件无法解码, 已跳过: 组=g,序号=3,长度=31"},
      {"WARN", "事件日志中的事件无法解码, 已跳过: 组=g,序号=2,长度=2"},
  };
  EXPECT_EQ(log.take(), want);

  ASSERT_FALSE(j->Append("g", entries(6, 6), 100));
  ASSERT_FALSE(j->Acknowledge("g", 5));
  EXPECT_EQ(seqs(load(*j, "g")), range(6, 6));
}

// Callers on several threads: each group ends with every event its thread appended and did not
// acknowledge, in order.
TEST_F(EventJournalTest, CallsFromSeveralThreads) {
  auto j = open();
  ASSERT_TRUE(j);
  constexpr uint64_t kAppends = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string group = "g" + std::to_string(t);
      for (uint64_t s = 1; s <= kAppends; ++s) {
        if (Error e = j->Append(group, entries(s, s), 1000)) ADD_FAILURE() << e.text();
        if (s % 10 == 0) {
          if (Error e = j->Acknowledge(group, s - 5)) ADD_FAILURE() << e.text();
        }
        if (!j->Count(group)) ADD_FAILURE() << "count failed";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) {
    const auto l = load(*j, "g" + std::to_string(t));
    EXPECT_EQ(seqs(l), range(kAppends - 4, kAppends));
    EXPECT_EQ(l.nextSeq, kAppends + 1);
  }
}

}  // namespace
}  // namespace relay::service
