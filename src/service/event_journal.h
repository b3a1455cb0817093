// The event journal: the spontaneous events of the redundancy groups on disk, so that a group's
// events not yet acknowledged by its masters survive a crash or restart of the gateway
// (`iec104.eventJournal`, a folder; no journal when unset).
//
// Storage. One SQLite database "events.db" in the folder (made with mode 0700 when missing), in
// WAL mode with synchronous=NORMAL, held with an exclusive lock from Open to the destructor
// (locking_mode=EXCLUSIVE: the WAL index is in memory, no file locks per transaction). A second
// journal on the same folder, in this process or another, fails to open with "database is
// locked" after the busy timeout (1 s). Two tables:
//   groups(id, name UNIQUE, next_seq, stored)   one row per group: the seq its next event takes
//                                                and how many of its events are stored
//   events(grp, seq, body) PRIMARY KEY(grp, seq) one row per event, WITHOUT ROWID
// `body` is a BLOB of 31 octets, little-endian:
//   0      format (1)
//   1..2   rtu                       3      type
//   4..11  item.Address (int64)      12..19 item.Value (the double's 64 bits, NaN payloads kept)
//   20     item.quality              21     item.sequence
//   22..23 time.milliseconds         24..29 time.minute, hour, day, weekday, month, year
//   30     flags: 0x01 time.invalid (IV), 0x02 time.summerTime (SU); other bits must be 0
// Every field is kept whole (not masked to its wire width), so an Event comes back exactly as it
// was appended. A row whose body does not decode is skipped by Load with a warning, not fatal.
//
// Durability. Every call runs as one transaction and returns only after it committed; there is
// no fsync per call. A commit's pages are in the WAL file, that is in the OS page cache, so a
// `kill -9` of the process at any instant loses nothing that a call returned for (and a call
// cut off midway leaves no trace). A power loss or an OS crash may lose the transactions since
// the last sync of the WAL (SQLite syncs at each checkpoint, about every 1000 pages of WAL).
//
// Open checks the database (SQLite's quick_check): a file that is not a database, is damaged or
// cannot be read or written is an error from Open that names the folder and SQLite's text; the
// caller runs without the journal then. Later failures of the disk come back as errors of the
// call that met them.
//
// Threading: every operation may be called from any thread; one mutex serialises them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/spontaneous.h"

struct sqlite3;
struct sqlite3_stmt;

namespace relay::service {

// One event of a redundancy group with its place in the group's sequence (1, 2, 3 ... per group,
// never reused).
struct JournalEntry {
  uint64_t seq = 0;
  Event event;
};

class EventJournal {
 public:
  // Opens the journal in `folder` (made, mode 0700, when missing; the database file "events.db"
  // inside). An error names the folder and SQLite's text.
  static Result<std::unique_ptr<EventJournal>> Open(const std::string& folder);
  ~EventJournal();
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  // Removes the events of every stored group whose name is not in `groups`, logging one line per
  // group removed (with its name and how many events went). Such a group is forgotten with its
  // next-seq record: configured again later, it is a new group whose sequence starts at 1.
  Error Retain(const std::vector<std::string>& groups);

  struct Loaded {
    std::vector<JournalEntry> events;
    uint64_t nextSeq = 1;
  };
  // The group's events not yet acknowledged, oldest first (the newest `bound` of them at most),
  // and the seq the next event of the group takes (one past the highest ever stored for it, even
  // when acknowledged and removed). A group never stored: no events and 1.
  Result<Loaded> Load(const std::string& group, std::size_t bound);

  // Appends `entries` (seq ascending, above every stored one) to the group, then removes its
  // oldest beyond `bound`, in one transaction. Entries whose seqs are not ascending, or not at or
  // above the group's next seq (Load), are refused as a whole; nothing is written then.
  Error Append(const std::string& group, std::span<const JournalEntry> entries, std::size_t bound);

  // The group's events up to and including `upTo` are acknowledged: removed (the next-seq record
  // stays).
  Error Acknowledge(const std::string& group, uint64_t upTo);

  // Stored events of the group (for metrics/tests).
  Result<std::size_t> Count(const std::string& group);

 private:
  class Statements;
  struct GroupRow;

  EventJournal(std::string folder, sqlite3* db);
  // The error of `what` on this journal that ended with SQLite's result code `rc`: the folder,
  // `what` and SQLite's text.
  Error failure(const std::string& what, int rc) const;
  // The group's row within the open transaction; absent (id 0) when the group was never stored.
  Result<GroupRow> findGroup(const std::string& group);

  std::string folder_;
  sqlite3* db_;
  std::unique_ptr<Statements> st_;
  std::mutex mu_;
};

}  // namespace relay::service
