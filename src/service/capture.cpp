/*
 * Turns the frames of sessions into synthetic Ethernet packets and writes them to rotating pcapng
 * files. Record builds a packet on the caller's thread and queues it under lock_, while run, on
 * the writer thread, takes the whole queue at once and writes it with the lock released.
 * Set(false) and the destructor only raise a flag and wake that thread, which alone opens, fills
 * and closes files, so the file members need no lock. The atomic on_ gates recording and is
 * checked again under lock_, so that nothing joins the queue after a drain.
 */
#include "service/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "logger/logger.h"

namespace relay::service {

namespace fs = std::filesystem;

namespace {

// What sessions may have queued for the writer at once.
constexpr std::size_t kMaxQueuedOctets = std::size_t{8} << 20;
// openNext builds names from these and isCaptureFile recognises them by the same pair: change one
// and files written earlier are no longer counted or removed.
constexpr const char* kPrefix = "iec104-";
constexpr const char* kSuffix = ".pcapng";

// Locally administered addresses: the station's and the master's side of every flow.
constexpr uint8_t kStationMac[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x04};
constexpr uint8_t kMasterMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

void put16(std::vector<uint8_t>& b, uint16_t v) {  // network order
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {  // network order
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
// Overwrites two octets already in the buffer; `at + 1` must lie inside it. Used for checksums,
// whose fields must be zero while they are summed.
void set16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// The Internet checksum's running sum over `p`.
uint32_t sum(uint32_t acc, const uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last octet counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 =
  // 0x0402. In chained calls only the last piece may therefore have an odd length.
  if (n % 2) acc += static_cast<uint32_t>(p[n - 1] << 8);
  return acc;
}
// Folding can itself carry, hence the loop: 0x2FFFE gives 0x10000, then 0x0001, and the result is
// the complement 0xFFFE.
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// An address as the capture writes it: IPv4-mapped IPv6 addresses as IPv4.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}
asio::ip::address_v6 asV6(const asio::ip::address& a) {
  return a.is_v6() ? a.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
}

// pcapng, in this machine's byte order (the section header's magic tells readers which).
class Block {
 public:
  explicit Block(uint32_t type) {
    u32(type);
    u32(0);  // the total length, set by finish
  }
  Block& u16(uint16_t v) { return raw(&v, 2); }
  Block& u32(uint32_t v) { return raw(&v, 4); }
  Block& raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  // Counts from the block's start, which also aligns the file, since each finished block is a
  // multiple of four octets long.
  Block& pad() {
    while (data_.size() % 4) data_.push_back(0);
    return *this;
  }
  // `n` is the value's length without padding: the six octets of "iec104" are stored with length 6
  // and take 4 + 6 + 2 = 12 octets.
  Block& option(uint16_t code, const void* p, uint16_t n) {
    u16(code);
    u16(n);
    raw(p, n);
    return pad();
  }
  Block& option(uint16_t code, const std::string& text) {
    return option(code, text.data(), static_cast<uint16_t>(text.size()));
  }
  // Ends the options and the block; the block's octets.
  const std::vector<uint8_t>& finish() {
    // Appends to the block, so it may be called once only; the returned reference lives no longer
    // than the Block.
    u16(0);  // opt_endofopt
    u16(0);
    // The length stands at both ends of a block and counts itself: the interface block below has
    // 40 octets here and records 44.
    const auto total = static_cast<uint32_t>(data_.size() + 4);
    u32(total);
    std::memcpy(data_.data() + 4, &total, 4);
    return data_;
  }

 private:
  std::vector<uint8_t> data_;
};

// Each file starts with its own section and interface block, so it can be read without the files
// before it. Together they take 48 + 44 = 92 octets.
std::vector<uint8_t> fileHeader() {
  Block shb(0x0A0D0D0A);
  shb.u32(0x1A2B3C4D).u16(1).u16(0);
  // The section's length is left unknown because packets are appended later and the header is
  // never rewritten.
  const int64_t unknownLength = -1;
  shb.raw(&unknownLength, 8);
  shb.option(4, std::string("iec104-relay"));  // shb_userappl
  std::vector<uint8_t> out = shb.finish();

  Block idb(1);
  idb.u16(1).u16(0).u32(0);              // LINKTYPE_ETHERNET, reserved, no snapshot limit
  idb.option(2, std::string("iec104"));  // if_name
  // Timestamps count units of 10^-6 s; this must agree with nowMicros, which fills Packet::micros.
  const uint8_t micros = 6;
  idb.option(9, &micros, 1);  // if_tsresol
  const auto& i = idb.finish();
  out.insert(out.end(), i.begin(), i.end());
  return out;
}

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC keeps file names in time order across daylight saving changes, which removeOld relies on
  // when it sorts them.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool isCaptureFile(const fs::path& p) {
  const std::string name = p.filename().string();
  // The length test keeps prefix and suffix from overlapping and demands something between them;
  // other files in the folder are never removed.
  return name.size() > std::strlen(kPrefix) + std::strlen(kSuffix) && name.rfind(kPrefix, 0) == 0 &&
         name.compare(name.size() - std::strlen(kSuffix), std::strlen(kSuffix), kSuffix) == 0;
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Checks the ranges before converting, so a negative number cannot turn into a huge unsigned size.
// 16 megabytes become 16 << 20 = 16777216 octets. The folder is neither checked nor made here, and
// `on` keeps its default.
Result<CaptureSettings> CaptureSettingsOf(const std::string& folder, int64_t sizeMegabytes, int64_t files) {
  if (sizeMegabytes < 1 || sizeMegabytes > 4096) {
    return Fail(errs::New(Format("log.captureSize: %d is outside 1..4096 (megabytes)", sizeMegabytes)));
  }
  if (files < 1 || files > 100000) {
    return Fail(errs::New(Format("log.captureFiles: %d is outside 1..100000", files)));
  }
  CaptureSettings s;
  s.folder = folder;
  s.fileSize = static_cast<std::size_t>(sizeMegabytes) << 20;
  s.files = static_cast<std::size_t>(files);
  return s;
}

CaptureFlow::CaptureFlow(const asio::ip::tcp::endpoint& station, const asio::ip::tcp::endpoint& master)
    : station_(plain(station.address())),
      master_(plain(master.address())),
      stationPort_(station.port()),
      masterPort_(master.port()),
      v6_(station_.is_v6() || master_.is_v6()),
      // Any start will do; these tell the directions apart in a hex dump.
      stationSeq_(0x10400000),
      masterSeq_(0x20400000) {
  // One IP header cannot mix versions: if either address is still IPv6 after plain, the other is
  // written in mapped form.
  if (v6_) {
    station_ = asV6(station_);
    master_ = asV6(master_);
  }
}

std::vector<uint8_t> CaptureFlow::packet(bool fromMaster, std::span<const uint8_t> payload) {
  const auto& src = fromMaster ? master_ : station_;
  const auto& dst = fromMaster ? station_ : master_;
  const uint16_t srcPort = fromMaster ? masterPort_ : stationPort_;
  const uint16_t dstPort = fromMaster ? stationPort_ : masterPort_;
  // A reference, since the sender's number is stepped at the end. The acknowledgement is the other
  // direction's next number, so it covers everything that direction has sent so far.
  uint32_t& seq = fromMaster ? masterSeq_ : stationSeq_;
  const uint32_t ack = fromMaster ? stationSeq_ : masterSeq_;
  constexpr std::size_t kTcp = 20;
  const std::size_t segment = kTcp + payload.size();

  std::vector<uint8_t> b;
  b.reserve(14 + 40 + segment);
  // The destination address comes first in an Ethernet header, hence the receiver's before the
  // sender's.
  b.insert(b.end(), fromMaster ? kStationMac : kMasterMac, (fromMaster ? kStationMac : kMasterMac) + 6);
  b.insert(b.end(), fromMaster ? kMasterMac : kStationMac, (fromMaster ? kMasterMac : kStationMac) + 6);
  put16(b, v6_ ? 0x86DD : 0x0800);

  uint32_t pseudo = 0;  // the TCP checksum's pseudo header
  if (v6_) {
    const auto s = src.to_v6().to_bytes(), d = dst.to_v6().to_bytes();
    put32(b, 0x60000000);
    // IPv6 counts only what follows its header, IPv4 the header too: a 6-octet frame makes a
    // segment of 26, written as 26 here and as 46 below.
    put16(b, static_cast<uint16_t>(segment));
    b.push_back(6);   // TCP
    b.push_back(64);  // hop limit
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), d.begin(), d.end());
    pseudo = sum(sum(0, s.data(), s.size()), d.data(), d.size()) + static_cast<uint32_t>(segment) + 6;
  } else {
    const auto s = src.to_v4().to_bytes(), d = dst.to_v4().to_bytes();
    const std::size_t ip = b.size();
    b.push_back(0x45);
    b.push_back(0);
    put16(b, static_cast<uint16_t>(20 + segment));
    put16(b, ipId_++);
    put16(b, 0x4000);  // don't fragment
    b.push_back(64);   // TTL
    b.push_back(6);    // TCP
    put16(b, 0);       // checksum, below
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), d.begin(), d.end());
    set16(b, ip + 10, fold(sum(0, b.data() + ip, 20)));
    pseudo = sum(sum(0, s.data(), s.size()), d.data(), d.size()) + static_cast<uint32_t>(segment) + 6;
  }

  const std::size_t tcp = b.size();
  put16(b, srcPort);
  put16(b, dstPort);
  put32(b, seq);
  put32(b, ack);
  // The header length in 32-bit words sits in the upper four bits: 20 / 4 = 5 gives 0x50.
  b.push_back(static_cast<uint8_t>((kTcp / 4) << 4));
  b.push_back(0x18);  // PSH, ACK
  put16(b, 0xFFFF);   // window
  put16(b, 0);        // checksum, below
  put16(b, 0);        // urgent pointer
  b.insert(b.end(), payload.begin(), payload.end());
  // Covers header and payload, so it must come after both are in the buffer and while the checksum
  // field is still zero.
  set16(b, tcp + 16, fold(sum(pseudo, b.data() + tcp, segment)));
  // Wraps modulo 2^32, as TCP sequence numbers do.
  seq += static_cast<uint32_t>(payload.size());
  return b;
}

// With a folder the writer thread starts even if capturing begins switched off, so that Set can
// turn it on later. A failure to switch on is logged and leaves the capture off; construction goes
// on.
FrameCapture::FrameCapture(CaptureSettings settings) : settings_(std::move(settings)) {
  if (!configured()) return;
  writer_ = std::thread([this] { run(); });
  if (settings_.on) {
    if (Error err = Set(true)) logger::Errorf("帧捕获无法开启: 目录=%s. %v", settings_.folder, err);
  }
}

// Without a folder there is no thread to join. Otherwise run empties the queue and closes the file
// before it returns, and join waits for that.
FrameCapture::~FrameCapture() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

Error FrameCapture::Set(bool on) {
  if (!configured()) return errs::New("帧捕获未配置: log.capture未设置");
  if (on) {
    std::error_code ec;
    // Only a folder made here gets mode 0700; an existing one keeps its permissions.
    if (!fs::is_directory(settings_.folder, ec)) {
      fs::create_directories(settings_.folder, ec);
      if (ec) return errs::New(Format("mkdir %s: %s", settings_.folder, ec.message()));
      ::chmod(settings_.folder.c_str(), 0700);
    }
    if (!on_.exchange(true)) logger::Infof("帧捕获已开启: 目录=%s", settings_.folder);
    return {};
  }
  // Cleared before lock_ is taken: a Record that already holds the lock gets its packet in ahead
  // of the drain, and a later one sees the capture off.
  const bool was = on_.exchange(false);
  std::unique_lock l(lock_);
  closeRequested_ = true;
  wake_.notify_all();
  // Waiting for closeRequested_ to clear as well means the file is closed, not merely written,
  // when this returns.
  drained_.wait(l, [&] { return (queue_.empty() && !busy_ && !closeRequested_) || stopping_; });
  l.unlock();
  if (was) logger::Infof("帧捕获已关闭: 目录=%s", settings_.folder);
  return {};
}

Result<bool> FrameCapture::Toggle() {
  const bool next = !on();
  if (Error err = Set(next)) return Fail(err);
  return next;
}

void FrameCapture::Record(CaptureFlow& flow, bool fromMaster, std::span<const uint8_t> frame) {
  if (!on()) return;
  // Built before the lock is taken, to hold it briefly. The flow's sequence number moves on even
  // if the packet is then dropped, so a drop shows as a gap in the capture.
  Packet p{nowMicros(), fromMaster, flow.packet(fromMaster, frame)};
  bool first = false;
  {
    std::lock_guard g(lock_);
    // Switched off meanwhile: Set(false) has drained the queue or will, and takes nothing after.
    if (!on()) return;
    if (queuedOctets_ + p.data.size() > kMaxQueuedOctets) {
      dropped_.fetch_add(1);
      // Only the first drop since the writer last took the queue logs; run resets the count when
      // it takes the next batch.
      first = droppedInBurst_++ == 0;
    } else {
      queuedOctets_ += p.data.size();
      queue_.push_back(std::move(p));
    }
  }
  if (first) logger::Warnf("帧捕获队列已满, 丢弃帧: 目录=%s", settings_.folder);
  wake_.notify_one();
}

void FrameCapture::Flush() {
  std::unique_lock l(lock_);
  // busy_ matters because the queue is already empty while its packets are still being written.
  drained_.wait(l, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void FrameCapture::run() {
  std::deque<Packet> batch;
  std::unique_lock l(lock_);
  while (true) {
    wake_.wait(l, [&] { return !queue_.empty() || closeRequested_ || stopping_; });
    if (!queue_.empty()) {
      // The swap empties the queue at once, so sessions can fill it up to the limit again while
      // this batch is being written.
      batch.swap(queue_);
      queuedOctets_ = 0;
      busy_ = true;
      const uint64_t dropped = std::exchange(droppedInBurst_, 0);
      l.unlock();
      if (dropped > 0) logger::Warnf("帧捕获队列已恢复: 目录=%s, 丢弃=%d", settings_.folder, dropped);
      Error failed;
      for (const auto& p : batch) {
        // After the first error the rest of the batch is discarded.
        if (failed) break;
        failed = write(p);
      }
      batch.clear();
      // Flushed once per batch rather than per packet, and before busy_ clears, so that Flush
      // returns with the data out of the stdio buffer.
      if (file_ && std::fflush(file_) != 0 && !failed) failed = errs::New(std::strerror(errno));
      if (failed) {
        logger::Errorf("帧捕获写入失败, 已关闭: 目录=%s. %v", settings_.folder, failed);
        on_ = false;
        closeFile();
      }
      l.lock();
      busy_ = false;
    }
    // Packets queued while the lock was released are written first; the close waits for a later
    // round.
    if (queue_.empty() && closeRequested_) {
      closeFile();
      closeRequested_ = false;
    }
    // Notified after the close above, because Set(false) waits for closeRequested_ to be false.
    if (queue_.empty()) drained_.notify_all();
    if (stopping_ && queue_.empty()) {
      closeFile();
      return;
    }
  }
}

Error FrameCapture::write(const Packet& p) {
  // Files are opened by the first packet that needs one, so switching on without traffic leaves no
  // empty file.
  if (!file_) {
    if (Error err = openNext()) return err;
  }
  Block epb(6);
  epb.u32(0);  // interface
  // The 64-bit time is stored as two words, the high one first, whatever the machine's byte order.
  epb.u32(static_cast<uint32_t>(static_cast<uint64_t>(p.micros) >> 32)).u32(static_cast<uint32_t>(p.micros));
  epb.u32(static_cast<uint32_t>(p.data.size())).u32(static_cast<uint32_t>(p.data.size()));
  epb.raw(p.data.data(), p.data.size()).pad();
  const uint32_t flags = p.inbound ? 1 : 2;  // direction
  epb.option(2, &flags, 4);                  // epb_flags
  const auto& block = epb.finish();
  if (std::fwrite(block.data(), 1, block.size(), file_) != block.size()) return errs::New(std::strerror(errno));
  fileOctets_ += block.size();
  // Checked after the write, so a packet is never split: a file passes its size by less than one
  // block.
  if (fileOctets_ >= settings_.fileSize) closeFile();
  return {};
}

Error FrameCapture::openNext() {
  // The running number keeps names apart within one second, and its zero padding keeps them in
  // order when sorted as text.
  const fs::path path = fs::path(settings_.folder) / Format("%s%s-%06d%s", kPrefix, utcStamp(), fileNumber_++, kSuffix);
  // O_EXCL makes an existing name an error instead of overwriting that file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errs::New(Format("open %s: %s", path.string(), std::string(std::strerror(errno))));
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    ::close(fd);
    return errs::New(Format("open %s: %s", path.string(), std::string(std::strerror(errno))));
  }
  const auto header = fileHeader();
  // file_ stays set on this error; run closes it when it handles the failure.
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
    return errs::New(Format("write %s: %s", path.string(), std::string(std::strerror(errno))));
  }
  fileOctets_ = header.size();
  // Runs once the new file exists, so that file counts among those kept.
  removeOld();
  return {};
}

void FrameCapture::closeFile() {
  if (!file_) return;
  std::fclose(file_);
  file_ = nullptr;
}

void FrameCapture::removeOld() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(settings_.folder, ec)) {
    if (e.is_regular_file(ec) && isCaptureFile(e.path())) files.push_back(e.path());
  }
  // At least one is kept, even for settings built by hand with `files` 0, as the file just opened
  // is in the list.
  const std::size_t keep = std::max<std::size_t>(1, settings_.files);
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end());
  // With 5 files and 3 to keep, i + 3 < 5 holds for 0 and 1: the two that sort first go.
  for (std::size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i], ec);
}

}  // namespace relay::service
