/*
 * Appends log lines to a size-limited file and leaves the slow work on full files to a background
 * thread. The write methods check the limit against size_, the byte count of the open file; rotate
 * renames a full file with a UTC stamp, opens a new one and queues the old path. The thread
 * running mill takes queued paths, gzips them and then deletes surplus or expired backups. fd_ and
 * size_ belong to the writing side and take no lock, while toCompress_, busy_ and stop_ are shared
 * under millMu_.
 */
#include "logger/rotating_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace relay::logger {

namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than it was given, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses the rotation time out of "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>[.gz]".
bool parseRotated(const std::string& name, const std::string& prefix, const std::string& ext,
                  std::chrono::system_clock::time_point& t) {
  if (name.rfind(prefix, 0) != 0) return false;
  std::string rest = name.substr(prefix.size());
  // The ".gz" comes off first, so a plain backup and its compressed twin parse to the same time.
  if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0) rest.resize(rest.size() - 3);
  if (rest.size() < ext.size() || rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) return false;
  rest.resize(rest.size() - ext.size());
  std::tm tm{};
  int ms = 0;
  // A stamp such as 2026-12-15T03-04-05.067 has 23 characters; the length is checked as well
  // because sscanf ignores text after the last field.
  if (rest.size() != 23 || std::sscanf(rest.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d", &tm.tm_year, &tm.tm_mon,
                                       &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, matching gmtime_r in rotatedName.
  t = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

RotatingFile::RotatingFile(fs::path path, int64_t maxBytes, uint64_t maxBackups, int64_t maxAgeDays)
    : path_(std::move(path)), maxBytes_(maxBytes), maxBackups_(maxBackups), maxAgeDays_(maxAgeDays) {
  openFile();
  millThread_ = std::thread([this] { mill(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lk(millMu_);
    stop_ = true;
  }
  millCv_.notify_all();
  // mill empties its queue before it returns, so the join waits for files already rotated.
  millThread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFile::openFile() {
  std::error_code ec;
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  size_ = 0;
  if (fd_ >= 0) {
    // A file left by an earlier run is appended to, so its present size counts towards the limit.
    auto sz = fs::file_size(path_, ec);
    if (!ec) size_ = static_cast<int64_t>(sz);
  }
}

fs::path RotatingFile::rotatedName(const fs::path& path, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name =
      fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", path.stem().string(), tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, path.extension().string());
  return path.parent_path() / name;
}

void RotatingFile::Write(std::string_view line) {
  const auto len = static_cast<int64_t>(line.size());
  if (len > maxBytes_) return;
  if (fd_ < 0) openFile();
  if (fd_ < 0) return;
  // An exact fit stays: with a limit of 100, 70 + 30 is written and 70 + 31 rotates. Lines above
  // the limit were refused earlier, so an empty file is not rotated.
  if (size_ + len > maxBytes_) rotate();
  if (fd_ < 0) return;
  if (writeAll(fd_, line)) size_ += len;
}

void RotatingFile::WriteBatch(const std::vector<std::string>& lines) {
  std::string pending;
  for (const auto& line : lines) {
    const auto len = static_cast<int64_t>(line.size());
    if (len > maxBytes_) continue;
    // The gathered bytes are not in size_ yet, so both are added. With a limit of 100 and 30-byte
    // lines, three gather to 90 and the fourth would make 120: the 90 go out first, then Write
    // rotates.
    if (size_ + static_cast<int64_t>(pending.size()) + len > maxBytes_) {
      writePending(pending);
      Write(line);  // rotates first
      continue;
    }
    pending += line;
  }
  writePending(pending);
}

void RotatingFile::writePending(std::string& pending) {
  if (pending.empty()) return;
  if (fd_ < 0) openFile();
  if (fd_ >= 0 && writeAll(fd_, pending)) size_ += static_cast<int64_t>(pending.size());
  pending.clear();
}

void RotatingFile::rotate() {
  ::close(fd_);
  fd_ = -1;
  auto now = std::chrono::system_clock::now();
  fs::path target = rotatedName(path_, now);
  std::error_code ec;
  // Two rotations within one millisecond must not overwrite each other.
  while (fs::exists(target, ec) || fs::exists(target.string() + ".gz", ec)) {
    now += std::chrono::milliseconds(1);
    target = rotatedName(path_, now);
  }
  fs::rename(path_, target, ec);
  openFile();
  // openFile has an error code of its own, so ec still holds the rename's result. A file that kept
  // its name is the live log and must not be queued.
  if (!ec) {
    std::lock_guard lk(millMu_);
    toCompress_.push_back(target);
  }
  millCv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lk(millMu_);
  millCv_.wait(lk, [&] { return toCompress_.empty() && !busy_; });
}

void RotatingFile::mill() {
  std::unique_lock lk(millMu_);
  for (;;) {
    millCv_.wait(lk, [&] { return stop_ || !toCompress_.empty(); });
    if (toCompress_.empty() && stop_) return;
    fs::path f = toCompress_.front();
    toCompress_.pop_front();
    // Set under the same lock as the pop, so WaitIdle cannot take the empty queue for idleness
    // while this file is in work.
    busy_ = true;
    lk.unlock();
    compress(f);
    cleanup();
    lk.lock();
    busy_ = false;
    millCv_.notify_all();
  }
}

void RotatingFile::compress(const fs::path& file) {
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  std::string gzName = file.string() + ".gz";
  gzFile out = gzopen(gzName.c_str(), "wb");
  bool ok = out != nullptr;
  std::vector<char> buf(1 << 16);
  while (ok) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) ok = false;
  }
  ::close(in);
  // gzclose flushes the last compressed data, so its result must be known before the source is
  // removed.
  if (out && gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) {
    fs::remove(file, ec);
  } else {
    fs::remove(gzName, ec);  // keep the uncompressed file rather than a broken archive
  }
}

void RotatingFile::cleanup() {
  if (maxBackups_ == 0 && maxAgeDays_ <= 0) return;
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  const std::string prefix = path_.stem().string() + "-";
  const std::string ext = path_.extension().string();
  std::vector<std::pair<std::chrono::system_clock::time_point, fs::path>> rotated;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::chrono::system_clock::time_point t;
    if (e.is_regular_file(ec) && parseRotated(e.path().filename().string(), prefix, ext, t)) {
      rotated.emplace_back(t, e.path());
    }
  }
  // Newest first, so the count below reaches the oldest backups last; twins share a time and sort
  // next to each other.
  std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * maxAgeDays_;
  // A file and its compressed twin count as one backup.
  std::vector<fs::path> keep;
  std::size_t kept = 0;
  std::string lastStamp;
  for (const auto& [t, p] : rotated) {
    std::string stamp = p.filename().string();
    if (stamp.size() > 3 && stamp.compare(stamp.size() - 3, 3, ".gz") == 0) stamp.resize(stamp.size() - 3);
    bool sameBackup = stamp == lastStamp;
    if (!sameBackup) ++kept;
    lastStamp = stamp;
    // With maxBackups_ at 2, the third distinct stamp brings kept to 3 and is removed.
    bool tooMany = maxBackups_ > 0 && kept > maxBackups_;
    bool tooOld = maxAgeDays_ > 0 && t < cutoff;
    if (tooMany || tooOld) fs::remove(p, ec);
  }
}

}  // namespace relay::logger
