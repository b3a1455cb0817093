// A size-rotating log file.
//
// Records are appended to `path`. When a write would take the file past `maxBytes`, the file is
// renamed to "<name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>", a new file is started, and the rotated
// file is gzip-compressed (".gz" added) in the background; then rotated files beyond
// `maxBackups` (0 keeps all) and older than `maxAgeDays` (0 keeps all) are removed.
// A single record larger than `maxBytes` is dropped. Write errors lose the record silently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/logger.h"

namespace relay::logger {

class RotatingFile : public Sink {
 public:
  RotatingFile(std::filesystem::path path, int64_t maxBytes, uint64_t maxBackups, int64_t maxAgeDays);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Called under the logger's lock (one writer at a time).
  void Write(std::string_view line) override;
  // The same lines, the same files and rotations as one Write per line, with one system call for
  // all the lines that go into the same file.
  void WriteBatch(const std::vector<std::string>& lines) override;
  // Blocks until every pending compression and clean-up has finished (for tests and shutdown).
  void WaitIdle();

  // The rotated name for a rotation at `t`, without ".gz".
  static std::filesystem::path rotatedName(const std::filesystem::path& path, std::chrono::system_clock::time_point t);

 private:
  void openFile();
  void writePending(std::string& pending);
  void rotate();
  void mill();
  void compress(const std::filesystem::path& file);
  void cleanup();

  std::filesystem::path path_;
  int64_t maxBytes_;
  uint64_t maxBackups_;
  int64_t maxAgeDays_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  std::deque<std::filesystem::path> toCompress_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread millThread_;
};

}  // namespace relay::logger
