// The frame capture: every session's frames, as sent and as received (after TLS has decrypted
// them), written into rotating pcapng files that Wireshark and tshark open.
//
// Each frame becomes one packet of its own with synthesised Ethernet, IPv4 or IPv6 and TCP
// headers that carry the connection's real addresses and ports, and sequence and acknowledgement
// numbers that run on consistently per direction, so that the IEC 104 dissector reads every frame
// (on port 2404 by itself, on another port with "Decode As" or `-d tcp.port==PORT,iec60870_104`).
// The packets are stamped with the time the frame was read or written and marked inbound (from
// the master) or outbound.
//
// Files "iec104-YYYYMMDD-HHMMSS-N.pcapng" are written into the configured folder (made with mode
// 0700 when missing; files are 0600, as they hold the decrypted traffic), a new one once a file
// has reached its size, the oldest removed beyond the number kept. Sessions hand their packets to
// a bounded queue that one writer thread empties; when the queue is full packets are dropped and
// counted (one log line per burst), so a slow disk never holds up a session. Switching off writes
// out what is queued and closes the file; a write error is logged and switches the capture off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace relay::service {

struct CaptureSettings {
  // The folder of the capture files; empty: no capture (it cannot be switched on).
  std::string folder;
  // A file is closed and the next begun once it holds this many octets.
  std::size_t fileSize = std::size_t{16} << 20;
  // Capture files kept in the folder; older ones are removed.
  std::size_t files = 10;
  // Whether capturing runs from the start (with a folder).
  bool on = true;
};

// The settings of the configuration keys log.capture (folder), log.captureSize (megabytes,
// 1..4096) and log.captureFiles (1..100000); a value outside its range is an error naming its key.
Result<CaptureSettings> CaptureSettingsOf(const std::string& folder, int64_t sizeMegabytes, int64_t files);

// One session's connection as the capture shows it: its addresses and the sequence numbers of
// both directions. Touched only on the session's strand.
class CaptureFlow {
 public:
  CaptureFlow(const asio::ip::tcp::endpoint& station, const asio::ip::tcp::endpoint& master);
  // The Ethernet frame that carries `payload` in one TCP segment; steps the direction's sequence
  // number.
  std::vector<uint8_t> packet(bool fromMaster, std::span<const uint8_t> payload);

 private:
  asio::ip::address station_, master_;
  uint16_t stationPort_, masterPort_;
  bool v6_;
  uint32_t stationSeq_, masterSeq_;
  uint16_t ipId_ = 0;
};

class FrameCapture {
 public:
  explicit FrameCapture(CaptureSettings settings);
  // Writes out what is queued and closes the file.
  ~FrameCapture();
  FrameCapture(const FrameCapture&) = delete;
  FrameCapture& operator=(const FrameCapture&) = delete;

  bool configured() const { return !settings_.folder.empty(); }
  bool on() const { return on_.load(std::memory_order_relaxed); }
  // Switches capturing on or off and logs it ("帧捕获已开启: 目录=%s" / "帧捕获已关闭: 目录=%s");
  // off writes out what is queued and closes the file before it returns. An error when no folder
  // is configured, or the folder cannot be made.
  Error Set(bool on);
  // Set(!on()), the new state returned.
  Result<bool> Toggle();
  // Records one frame of `flow`; any thread, never waits for the disk. Nothing while off.
  void Record(CaptureFlow& flow, bool fromMaster, std::span<const uint8_t> frame);
  // Waits until everything recorded so far is written and flushed.
  void Flush();
  // Packets dropped because the queue was full, over the capture's life.
  uint64_t Dropped() const { return dropped_.load(); }
  const CaptureSettings& settings() const { return settings_; }

 private:
  struct Packet {
    int64_t micros;  // Unix time
    bool inbound;
    std::vector<uint8_t> data;
  };
  void run();
  // On the writer thread: the file is open (a new one when needed) and `p` written to it.
  Error write(const Packet& p);
  Error openNext();
  void closeFile();
  void removeOld();

  const CaptureSettings settings_;
  std::atomic<bool> on_{false};
  std::atomic<uint64_t> dropped_{0};

  std::mutex lock_;  // guards the members below
  std::condition_variable wake_, drained_;
  std::deque<Packet> queue_;
  std::size_t queuedOctets_ = 0;
  uint64_t droppedInBurst_ = 0;
  bool closeRequested_ = false;  // the writer closes its file once the queue is empty
  bool busy_ = false;            // the writer holds packets taken off the queue
  bool stopping_ = false;

  // The writer thread's own.
  std::FILE* file_ = nullptr;
  std::size_t fileOctets_ = 0;
  uint64_t fileNumber_ = 0;

  std::thread writer_;
};

}  // namespace relay::service
