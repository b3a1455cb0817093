/*
 * Keeps the events of each group in one SQLite database, events.db, so that they outlast the
 * process. Open checks or creates the database and prepares all statements; the other operations
 * then share that one connection and take mu_ before touching it. Changes run in a single
 * transaction that rolls back on any early return, so a failed call leaves the stored data as it
 * was. Each group row carries the next sequence number and a count of its stored events, and
 * whatever adds or removes events must update that row in the same transaction.
 */
#include "service/event_journal.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "logger/logger.h"

namespace relay::service {

namespace {

namespace fs = std::filesystem;

// Must agree with the user_version literal in Open's schema text; Open refuses any other version
// except 0, which means no tables yet.
constexpr int kSchemaVersion = 1;
// How long SQLite retries a lock held by another connection before it reports the database as
// busy.
constexpr int kBusyTimeoutMillis = 1000;
// SQLite integers are signed 64-bit. Append refuses this value itself as a seq, because next_seq
// is stored as seq + 1 and must still fit.
constexpr int64_t kMaxSeq = std::numeric_limits<int64_t>::max();

// ---- The body of an event row (the layout is in the header).

constexpr uint8_t kBodyFormat = 1;
// Format 1, rtu 2, type 1, address 8, value 8, quality 1, sequence 1, milliseconds 2, six single
// time fields and flags 1 make 31.
constexpr std::size_t kBodyOctets = 31;
constexpr uint8_t kFlagInvalid = 0x01;
constexpr uint8_t kFlagSummerTime = 0x02;

using Body = std::array<uint8_t, kBodyOctets>;

// Writes the lowest octet first whatever the host's byte order: 0x1234 in two octets becomes 0x34,
// 0x12.
void putLE(Body& b, std::size_t at, uint64_t v, std::size_t octets) {
  for (std::size_t i = 0; i < octets; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLE(const uint8_t* p, std::size_t octets) {
  uint64_t v = 0;
  // Each octet is widened to 64 bits before the shift, which goes up to 56 and would not fit an
  // int.
  for (std::size_t i = 0; i < octets; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// The offsets here and in decodeBody must change together, and a changed layout needs a new
// kBodyFormat so that rows already stored are not misread.
Body encodeBody(const Event& e) {
  Body b{};
  const auto& t = e.item.time;
  b[0] = kBodyFormat;
  putLE(b, 1, e.rtu, 2);
  b[3] = static_cast<uint8_t>(e.type);
  putLE(b, 4, static_cast<uint64_t>(e.item.Address), 8);
  // The bit pattern is stored, so every double comes back exactly, including NaN and negative
  // zero.
  putLE(b, 12, std::bit_cast<uint64_t>(e.item.Value), 8);
  b[20] = e.item.quality;
  b[21] = e.item.sequence;
  putLE(b, 22, t.milliseconds, 2);
  b[24] = t.minute;
  b[25] = t.hour;
  b[26] = t.day;
  b[27] = t.weekday;
  b[28] = t.month;
  b[29] = t.year;
  b[30] = static_cast<uint8_t>((t.invalid ? kFlagInvalid : 0) | (t.summerTime ? kFlagSummerTime : 0));
  return b;
}

std::optional<Event> decodeBody(const uint8_t* p, std::size_t n) {
  // The length is tested first because SQLite returns a null pointer for an empty blob, so p is
  // not read then. An unknown flag bit is refused like an unknown format. The values of the other
  // fields are not checked for range.
  if (n != kBodyOctets || p[0] != kBodyFormat || (p[30] & ~(kFlagInvalid | kFlagSummerTime)) != 0) return {};
  Event e;
  auto& t = e.item.time;
  e.rtu = static_cast<uint16_t>(getLE(p + 1, 2));
  e.type = static_cast<iec104::TypeId>(p[3]);
  e.item.Address = static_cast<int64_t>(getLE(p + 4, 8));
  e.item.Value = std::bit_cast<double>(getLE(p + 12, 8));
  e.item.quality = p[20];
  e.item.sequence = p[21];
  t.milliseconds = static_cast<uint16_t>(getLE(p + 22, 2));
  t.minute = p[24];
  t.hour = p[25];
  t.day = p[26];
  t.weekday = p[27];
  t.month = p[28];
  t.year = p[29];
  t.invalid = (p[30] & kFlagInvalid) != 0;
  t.summerTime = (p[30] & kFlagSummerTime) != 0;
  return e;
}

// ---- SQLite handles.

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

// Resets a statement (and drops its bindings) when the scope ends, so that no statement holds a
// read cursor between calls.
class Use {
 public:
  explicit Use(const Stmt& s) : s_(s.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    // Texts and blobs are bound with SQLITE_STATIC, so SQLite keeps only a pointer to the caller's
    // memory. Clearing the bindings makes sure none of these pointers stays behind once that
    // memory is gone.
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator->() const { return s_; }
  operator sqlite3_stmt*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Lets a caller pass a huge bound to mean no limit: the largest size_t becomes kMaxSeq instead of
// turning negative in the cast.
int64_t clampSize(std::size_t n) { return n > static_cast<uint64_t>(kMaxSeq) ? kMaxSeq : static_cast<int64_t>(n); }

}  // namespace

// The defaults equal the values that insertGroup writes, so after an insert only the id has to be
// filled in. SQLite assigns ids from 1 upwards here, which leaves 0 free for an absent group.
struct EventJournal::GroupRow {
  int64_t id = 0;  // 0: not stored
  int64_t nextSeq = 1;
  int64_t stored = 0;
};

// Belongs to one connection and must be destroyed before that connection is closed.
class EventJournal::Statements {
 public:
  Stmt beginRead, beginWrite, commit, rollback;
  Stmt findGroup, insertGroup, updateGroup, listGroups, deleteGroup;
  Stmt insertEvent, deleteEvents, trimOldest, acknowledge, loadNewest, count;

  // Every statement, or SQLite's text of the first that does not prepare.
  static Result<std::unique_ptr<Statements>> Prepare(sqlite3* db) {
    auto st = std::make_unique<Statements>();
    const std::pair<Stmt*, const char*> all[] = {
        {&st->beginRead, "BEGIN"},
        {&st->beginWrite, "BEGIN IMMEDIATE"},
        {&st->commit, "COMMIT"},
        {&st->rollback, "ROLLBACK"},
        {&st->findGroup, "SELECT id, next_seq, stored FROM groups WHERE name = ?1"},
        {&st->insertGroup, "INSERT INTO groups(name, next_seq, stored) VALUES(?1, 1, 0)"},
        {&st->updateGroup, "UPDATE groups SET next_seq = ?2, stored = ?3 WHERE id = ?1"},
        {&st->listGroups, "SELECT id, name FROM groups"},
        {&st->deleteGroup, "DELETE FROM groups WHERE id = ?1"},
        {&st->insertEvent, "INSERT INTO events(grp, seq, body) VALUES(?1, ?2, ?3)"},
        {&st->deleteEvents, "DELETE FROM events WHERE grp = ?1"},
        // The oldest ?2 + 1 events: everything up to the seq at that offset from the oldest.
        {&st->trimOldest,
         "DELETE FROM events WHERE grp = ?1 AND seq <= "
         "(SELECT seq FROM events WHERE grp = ?1 ORDER BY seq LIMIT 1 OFFSET ?2)"},
        {&st->acknowledge, "DELETE FROM events WHERE grp = ?1 AND seq <= ?2"},
        {&st->loadNewest, "SELECT seq, body FROM events WHERE grp = ?1 ORDER BY seq DESC LIMIT ?2"},
        {&st->count, "SELECT count(*) FROM events WHERE grp = (SELECT id FROM groups WHERE name = ?1)"},
    };
    // Preparing resolves table and column names, so the schema must exist by now. The first
    // failure ends the loop, and the statements already prepared are finalized with st.
    for (const auto& [stmt, sql] : all) {
      sqlite3_stmt* s = nullptr;
      const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return Fail(errs::New(Format("prepare \"%s\": %s", sql, sqlite3_errmsg(db))));
      }
      stmt->reset(s);
    }
    return st;
  }
};

namespace {

// A statement that returns no rows, run to its end.
int run(const Stmt& s) {
  // The return value is computed before u is destroyed, so the code of the step survives the
  // reset. Success is SQLITE_DONE.
  Use u(s);
  return sqlite3_step(u);
}

// One transaction: rolled back when the scope ends before commit() succeeded.
class Transaction {
 public:
  // Does not begin anything itself: the caller creates it first and then runs beginRead or
  // beginWrite, so a failed begin is covered too.
  Transaction(sqlite3* db, const Stmt& rollback) : db_(db), rollback_(rollback) {}
  ~Transaction() {
    // Autocommit is off only while a transaction is open. After a commit, after a failed begin or
    // when SQLite has already rolled back by itself, there is nothing to do. The object must be
    // declared after the mutex guard, so that the rollback still runs under the lock, and before
    // any Use, so that cursors are reset first.
    if (!sqlite3_get_autocommit(db_)) run(rollback_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  sqlite3* db_;
  const Stmt& rollback_;
};

// SQL run once at open (not kept prepared): pragmas and the schema.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The first column of the first `rows` rows of `sql` as text, joined by "; " ("" when there is
// no row), or SQLite's text of the failure.
Result<std::string> firstText(sqlite3* db, const char* sql, int rows = 1) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  // Takes the handle before rc is examined, so that every return finalizes it.
  Stmt s(raw);
  if (rc != SQLITE_OK) return Fail(errs::New(sqlite3_errmsg(db)));
  std::string out;
  // The row limit is tested before the step, so rc stays SQLITE_ROW when the limit ends the loop.
  // Rows "a" and "b" with a limit of 3 give "a; b" and SQLITE_DONE.
  for (int i = 0; i < rows && (rc = sqlite3_step(s.get())) == SQLITE_ROW; ++i) {
    const auto* text = sqlite3_column_text(s.get(), 0);
    if (i > 0) out += "; ";
    out += text ? reinterpret_cast<const char*>(text) : "";
  }
  std::replace(out.begin(), out.end(), '\n', ' ');
  // Any other code is a failure in mid-read; the text gathered so far is kept in front of SQLite's
  // message.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    return Fail(errs::New(out.empty() ? sqlite3_errmsg(db) : out + "; " + sqlite3_errmsg(db)));
  return out;
}

}  // namespace

// The order matters: locking mode before the first read, integrity check before the schema is
// touched, tables before the statements. Each failure is returned with the folder and the step in
// its text.
Result<std::unique_ptr<EventJournal>> EventJournal::Open(const std::string& folder) {
  auto fail = [&folder](const std::string& what, const std::string& why) {
    return Fail(errs::New(Format("event journal %s: %s: %s", folder, what, why)));
  };
  if (folder.empty()) return Fail(errs::New("event journal: no folder given"));

  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (!fs::exists(status)) {
    // Only a folder created here is restricted to its owner; an existing one keeps its
    // permissions.
    fs::create_directories(folder, ec);
    if (ec) return fail("mkdir", ec.message());
    ::chmod(folder.c_str(), 0700);
  } else if (!fs::is_directory(status)) {
    return fail("open", "not a folder");
  }

  const std::string path = (fs::path(folder) / "events.db").string();
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own serialization of the connection, so every use
  // after Open has to hold mu_.
  const int openRc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // From here on the journal owns the connection and closes it on every path.
  std::unique_ptr<EventJournal> journal(new EventJournal(folder, raw));
  // SQLite normally supplies a handle even when the open fails, and its message is the more
  // precise one. Without a handle only the code can be explained.
  if (openRc != SQLITE_OK) return fail("open events.db", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(openRc));
  // failure() compares a returned code with sqlite3_extended_errcode, which only works if the
  // calls return extended codes as well.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMillis);

  // Held from the first read to the close: no other process uses the journal meanwhile, and the
  // WAL index lives in this process's memory instead of a shared file, so that a transaction
  // takes no file locks.
  if (exec(raw, "PRAGMA locking_mode=EXCLUSIVE") != SQLITE_OK) return fail("open events.db", sqlite3_errmsg(raw));
  // The first read of the file: one that is not a database fails here.
  auto mode = firstText(raw, "PRAGMA journal_mode=WAL");
  if (!mode) return fail("open events.db", mode.error().text());
  // Asking for read-write does not fail on a write-protected file; SQLite falls back to read-only.
  // Tested before the mode so that the message names the real cause.
  if (sqlite3_db_readonly(raw, "main") == 1) return fail("open events.db", "the file is read-only");
  // SQLite does not fail when it cannot switch to WAL but reports the mode that remains in force.
  if (*mode != "wal") return fail("open events.db", Format("journal mode %s instead of wal", *mode));
  // In WAL mode this syncs at checkpoints and not at every commit: a power failure can lose the
  // latest commits but does not damage the database.
  if (exec(raw, "PRAGMA synchronous=NORMAL") != SQLITE_OK) return fail("open events.db", sqlite3_errmsg(raw));

  // Its first lines say where the damage is.
  auto check = firstText(raw, "PRAGMA quick_check", 3);
  if (!check) return fail("check events.db", check.error().text());
  // An undamaged database gives the single row "ok"; anything else describes the damage.
  if (*check != "ok") return fail("check events.db", *check);

  auto version = firstText(raw, "PRAGMA user_version");
  if (!version) return fail("open events.db", version.error().text());
  if (*version != "0" && *version != std::to_string(kSchemaVersion)) {
    return fail("open events.db", Format("format %s is not one this program reads", *version));
  }
  if (*version == "0") {
    // The version is set in the same transaction as the tables, so an interrupted creation leaves
    // version 0 and the next Open starts again. WITHOUT ROWID stores events in the order of (grp,
    // seq), which the trimming, acknowledging and loading statements follow.
    const char* schema =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS groups(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
        " next_seq INTEGER NOT NULL, stored INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS events(grp INTEGER NOT NULL, seq INTEGER NOT NULL, body BLOB NOT NULL,"
        " PRIMARY KEY(grp, seq)) WITHOUT ROWID;"
        "PRAGMA user_version=1;"
        "COMMIT;";
    if (exec(raw, schema) != SQLITE_OK) {
      // Copied first, because the ROLLBACK replaces the connection's message.
      std::string why = sqlite3_errmsg(raw);
      if (!sqlite3_get_autocommit(raw)) exec(raw, "ROLLBACK");
      return fail("create tables in events.db", why);
    }
  }

  auto st = Statements::Prepare(raw);
  if (!st) return fail("open events.db", st.error().text());
  journal->st_ = std::move(*st);
  return journal;
}

EventJournal::EventJournal(std::string folder, sqlite3* db) : folder_(std::move(folder)), db_(db) {}

EventJournal::~EventJournal() {
  // The statements go first: sqlite3_close_v2 would otherwise put off the real close until the
  // last of them is finalized.
  st_.reset();
  // With the last connection closed SQLite checkpoints the WAL into the database.
  sqlite3_close_v2(db_);
}

Error EventJournal::failure(const std::string& what, int rc) const {
  // A statement's own message, else the code's text (a code may come from a reset statement).
  const int now = sqlite3_extended_errcode(db_);
  // Example: if rc came from a step and another call on the connection has since succeeded, now
  // differs from rc, and the connection's message would describe the wrong call.
  return errs::New(
      Format("event journal %s: %s: %s", folder_, what, now == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
}

// An absent group is no error but a row with id 0, which callers must test before using the id.
// Runs inside the caller's lock and transaction, so the row cannot change before it is used.
Result<EventJournal::GroupRow> EventJournal::findGroup(const std::string& group) {
  Use q(st_->findGroup);
  sqlite3_bind_text(q, 1, group.data(), static_cast<int>(group.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(q);
  GroupRow row;
  if (rc == SQLITE_ROW) {
    row.id = sqlite3_column_int64(q, 0);
    row.nextSeq = sqlite3_column_int64(q, 1);
    row.stored = sqlite3_column_int64(q, 2);
  } else if (rc != SQLITE_DONE) {
    return Fail(failure(Format("read group %s", group), rc));
  }
  return row;
}

// Deletes each stored group that is not in the list, with its events; an empty list therefore
// deletes them all. The names are collected before anything is deleted, so that no cursor is
// reading groups while its rows go. What was removed is logged only after the commit, when it can
// no longer be rolled back.
Error EventJournal::Retain(const std::vector<std::string>& groups) {
  std::lock_guard lock(mu_);
  const std::unordered_set<std::string> keep(groups.begin(), groups.end());
  struct Removed {
    std::string name;
    int64_t events = 0;
  };
  std::vector<Removed> removed;

  Transaction tx(db_, st_->rollback);
  if (int rc = run(st_->beginWrite); rc != SQLITE_DONE) return failure("retain groups", rc);
  std::vector<std::pair<int64_t, std::string>> gone;
  {
    Use list(st_->listGroups);
    int rc;
    while ((rc = sqlite3_step(list)) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 1));
      std::string n(name ? name : "", static_cast<std::size_t>(sqlite3_column_bytes(list, 1)));
      if (!keep.contains(n)) gone.emplace_back(sqlite3_column_int64(list, 0), std::move(n));
    }
    if (rc != SQLITE_DONE) return failure("retain groups", rc);
  }
  for (auto& [id, name] : gone) {
    {
      Use del(st_->deleteEvents);
      sqlite3_bind_int64(del, 1, id);
      if (int rc = sqlite3_step(del); rc != SQLITE_DONE) return failure(Format("remove group %s", name), rc);
    }
    // Must be read before the group row is deleted, since that delete replaces the count.
    const int64_t events = sqlite3_changes64(db_);
    Use del(st_->deleteGroup);
    sqlite3_bind_int64(del, 1, id);
    if (int rc = sqlite3_step(del); rc != SQLITE_DONE) return failure(Format("remove group %s", name), rc);
    removed.push_back({std::move(name), events});
  }
  if (int rc = run(st_->commit); rc != SQLITE_DONE) return failure("retain groups", rc);
  for (const auto& r : removed) logger::Infof("冗余组已不在配置中, 删除其事件日志: 组=%s,事件=%d", r.name, r.events);
  return {};
}

// Returns at most bound of the newest events, oldest first. A group that is not stored gives the
// default Loaded and no error. Rows that do not decode are skipped but still use up the limit:
// bound 10 with one such row among the newest 10 gives 9 events.
Result<EventJournal::Loaded> EventJournal::Load(const std::string& group, std::size_t bound) {
  std::lock_guard lock(mu_);
  Loaded out;
  Transaction tx(db_, st_->rollback);
  if (int rc = run(st_->beginRead); rc != SQLITE_DONE) return Fail(failure(Format("load group %s", group), rc));
  auto row = findGroup(group);
  if (!row) return Fail(row.error());
  if (row->id == 0) return out;
  out.nextSeq = static_cast<uint64_t>(row->nextSeq);

  std::vector<int64_t> skipped;
  {
    Use q(st_->loadNewest);
    sqlite3_bind_int64(q, 1, row->id);
    sqlite3_bind_int64(q, 2, clampSize(bound));
    // Limited by the stored count, so a huge bound does not reserve memory for events that are not
    // there.
    out.events.reserve(std::min<std::size_t>(bound, static_cast<std::size_t>(std::max<int64_t>(row->stored, 0))));
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      const int64_t seq = sqlite3_column_int64(q, 0);
      std::optional<Event> e;
      if (sqlite3_column_type(q, 1) == SQLITE_BLOB) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(q, 1));
        e = decodeBody(p, static_cast<std::size_t>(sqlite3_column_bytes(q, 1)));
      }
      if (!e) {
        logger::Warnf("事件日志中的事件无法解码, 已跳过: 组=%s,序号=%d,长度=%d", group, seq,
                      sqlite3_column_bytes(q, 1));
        continue;
      }
      out.events.push_back({static_cast<uint64_t>(seq), *e});
    }
    if (rc != SQLITE_DONE) return Fail(failure(Format("load group %s", group), rc));
  }
  if (int rc = run(st_->commit); rc != SQLITE_DONE) return Fail(failure(Format("load group %s", group), rc));
  // The query has to run from the newest downwards for its LIMIT to keep the newest events;
  // callers get them in ascending order.
  std::reverse(out.events.begin(), out.events.end());
  return out;
}

// Stores all entries or none, then trims the group to its newest bound events. The seqs must rise
// strictly, start at the group's next seq or above, and stay below kMaxSeq; gaps are allowed.
Error EventJournal::Append(const std::string& group, std::span<const JournalEntry> entries, std::size_t bound) {
  std::lock_guard lock(mu_);
  const std::string what = Format("append to group %s", group);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const uint64_t seq = entries[i].seq;
    if (seq == 0 || seq >= static_cast<uint64_t>(kMaxSeq) || (i > 0 && seq <= entries[i - 1].seq)) {
      return errs::New(Format("event journal %s: %s: seq %d out of order", folder_, what, seq));
    }
  }

  Transaction tx(db_, st_->rollback);
  if (int rc = run(st_->beginWrite); rc != SQLITE_DONE) return failure(what, rc);
  auto row = findGroup(group);
  if (!row) return row.error();
  if (row->id == 0) {
    // Nothing to add to an unknown group: no row is created, and leaving here rolls the empty
    // transaction back.
    if (entries.empty()) return {};
    Use ins(st_->insertGroup);
    sqlite3_bind_text(ins, 1, group.data(), static_cast<int>(group.size()), SQLITE_STATIC);
    if (int rc = sqlite3_step(ins); rc != SQLITE_DONE) return failure(what, rc);
    row->id = sqlite3_last_insert_rowid(db_);
  }
  // Checking the first entry is enough, as the loop above has proved the order. next_seq outlives
  // trimmed and acknowledged events, so their numbers are not given out again.
  if (!entries.empty() && static_cast<int64_t>(entries.front().seq) < row->nextSeq) {
    return errs::New(Format("event journal %s: %s: seq %d is below the group's next seq %d", folder_, what,
                            entries.front().seq, row->nextSeq));
  }

  for (const auto& entry : entries) {
    const Body body = encodeBody(entry.event);
    Use ins(st_->insertEvent);
    sqlite3_bind_int64(ins, 1, row->id);
    sqlite3_bind_int64(ins, 2, static_cast<int64_t>(entry.seq));
    sqlite3_bind_blob(ins, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (int rc = sqlite3_step(ins); rc != SQLITE_DONE) return failure(what, rc);
  }
  int64_t stored = row->stored + static_cast<int64_t>(entries.size());
  const int64_t keep = clampSize(bound);
  if (stored > keep) {
    Use trim(st_->trimOldest);
    sqlite3_bind_int64(trim, 1, row->id);
    // With 8 stored, 5 added and 10 to keep, 3 must go: offset 13 - 10 - 1 = 2 selects the third
    // oldest seq, and everything up to it is deleted. With a bound of 0 the offset selects the
    // newest, and the group is emptied.
    sqlite3_bind_int64(trim, 2, stored - keep - 1);
    if (int rc = sqlite3_step(trim); rc != SQLITE_DONE) return failure(what, rc);
    stored -= sqlite3_changes64(db_);
  }
  {
    Use upd(st_->updateGroup);
    sqlite3_bind_int64(upd, 1, row->id);
    // An empty append leaves next_seq alone but still applies the bound and writes the count.
    sqlite3_bind_int64(upd, 2, entries.empty() ? row->nextSeq : static_cast<int64_t>(entries.back().seq) + 1);
    sqlite3_bind_int64(upd, 3, stored);
    if (int rc = sqlite3_step(upd); rc != SQLITE_DONE) return failure(what, rc);
  }
  if (int rc = run(st_->commit); rc != SQLITE_DONE) return failure(what, rc);
  return {};
}

// Deletes the events up to and including upTo; an unknown group or one with nothing to delete
// counts as success. next_seq is written back unchanged, so numbering goes on after the
// acknowledged events.
Error EventJournal::Acknowledge(const std::string& group, uint64_t upTo) {
  std::lock_guard lock(mu_);
  const std::string what = Format("acknowledge in group %s", group);
  Transaction tx(db_, st_->rollback);
  if (int rc = run(st_->beginWrite); rc != SQLITE_DONE) return failure(what, rc);
  auto row = findGroup(group);
  if (!row) return row.error();
  if (row->id == 0) return {};
  {
    Use del(st_->acknowledge);
    sqlite3_bind_int64(del, 1, row->id);
    // Without the clamp a larger value would turn negative in the cast and match no event.
    sqlite3_bind_int64(del, 2, upTo > static_cast<uint64_t>(kMaxSeq) ? kMaxSeq : static_cast<int64_t>(upTo));
    if (int rc = sqlite3_step(del); rc != SQLITE_DONE) return failure(what, rc);
  }
  // Read straight after the delete, before the update below replaces it; the update is left out
  // when no event was removed.
  const int64_t removed = sqlite3_changes64(db_);
  if (removed > 0) {
    Use upd(st_->updateGroup);
    sqlite3_bind_int64(upd, 1, row->id);
    sqlite3_bind_int64(upd, 2, row->nextSeq);
    sqlite3_bind_int64(upd, 3, row->stored - removed);
    if (int rc = sqlite3_step(upd); rc != SQLITE_DONE) return failure(what, rc);
  }
  if (int rc = run(st_->commit); rc != SQLITE_DONE) return failure(what, rc);
  return {};
}

// Counts the event rows themselves and not the stored column. For an unknown group the inner query
// gives NULL, which matches nothing, so the result is 0. The single statement sees one consistent
// state without a transaction of its own.
Result<std::size_t> EventJournal::Count(const std::string& group) {
  std::lock_guard lock(mu_);
  Use q(st_->count);
  sqlite3_bind_text(q, 1, group.data(), static_cast<int>(group.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(q);
  if (rc != SQLITE_ROW) return Fail(failure(Format("count group %s", group), rc));
  return static_cast<std::size_t>(sqlite3_column_int64(q, 0));
}

}  // namespace relay::service
