// A session with one master (`Client`): its connection (TCP or TLS), the reading and writing
// coroutines, the deadline and the bounded send queue. What the frames mean is the link's
// (link.h), what the requests ask the station services' (station.h); the session only moves
// octets, decodes what it reads and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "apiclient/api.h"
#include "base/error.h"
#include "entity/point_tables.h"
#include "iec104/apdu.h"
#include "iec104/frames.h"
#include "models/live_cache.h"
#include "service/command_access.h"
#include "service/burst_log.h"
#include "service/capture.h"
#include "service/link.h"
#include "service/selections.h"
#include "service/send_queue.h"
#include "service/spontaneous.h"
#include "service/station.h"
#include "service/station_options.h"
#include "service/stream.h"

namespace relay::service {

using iec104::APDU;
using iec104::Frame;

class BoundPoints;
class RedundancyGroup;

// What a session takes from the service besides its tables and cache.
struct SessionSettings {
  // Read and write deadline, renewed by every received header.
  std::chrono::steady_clock::duration contextTimeout = std::chrono::seconds(30);
  // The longest a command waits for the platform before the master gets a negative
  // confirmation; below a master's t1 (15 s), so that the confirmation always comes first.
  std::chrono::steady_clock::duration commandTimeout = std::chrono::seconds(10);
  // Selections of the service's sessions (the session's own when unset), the furthest a
  // time-tagged command may be from the clock, and who may command (everyone when unset).
  std::shared_ptr<Selections> selections;
  std::chrono::system_clock::duration commandMaxDelay = std::chrono::seconds(10);
  std::shared_ptr<const CommandAllow> commandAllow;
  // Carries the blocking platform calls, so that they never hold up an io thread.
  std::shared_ptr<asio::thread_pool> platformPool;
  // Failed latest-data queries of the service's sessions, logged once per burst; the session's
  // own when unset.
  std::shared_ptr<QueryFailures> queryFailures;
  // Called on the session's executor once both I/O coroutines have ended.
  std::function<void(Client*)> onEnd;
  // The master's address as the accept reported it: the socket no longer knows it once the master
  // has reset the connection, and the failure logs name it. When unset (port 0) the connection's
  // peer address is taken.
  asio::ip::tcp::endpoint peer;
  // Profile, windows, timers and event settings.
  LinkSettings link;
  // The point tables bound to the cache, shared by the sessions of one start; made for the
  // session from its tables and cache when unset.
  std::shared_ptr<BoundPoints> points;
  // The redundancy group of a standard session; none outside every group.
  std::shared_ptr<RedundancyGroup> group;
  // Records the session's frames while switched on; none: no capture.
  std::shared_ptr<FrameCapture> capture;
};

// The session record of one master connection. Everything is touched only on the session's
// executor (a strand).
class Client : public std::enable_shared_from_this<Client> {
 public:
  // A session without a link or a connection, bound to `ex`: for driving a link's builders
  // without a socket (takeQueued reads back what they queue).
  explicit Client(const asio::any_io_executor& ex);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Starts the reading, writing and deadline coroutines (and the link's own) on the
  // connection's executor; returns at once. The session ends when reading or writing fails, or
  // through close().
  void Run();
  // Closes the connection, logs "断开服务器连接，程序关闭" and ends the session. Call on the
  // session's executor.
  void close();
  // Reads and handles exactly one frame; an error means the session must end.
  asio::awaitable<Error> parseData();

  // The executor that every session step runs on.
  asio::any_io_executor executor() { return conn.get_executor(); }
  // The master's network address, for the logs.
  const std::string& peer() const { return address; }
  // Whether the records of the frame in hand are left out: a U-frame beyond the first few of a
  // burst (U-frames less than a second apart: a master flooding STARTDT or TESTFR). The links
  // leave out their lines about it and its confirmation; the session counts what it left out.
  bool QuietFrame() const { return quietFrame_; }
  // Hands changes to the session's link from any thread.
  void offerEvents(std::shared_ptr<const std::vector<Event>> events);
  // The session as the status page shows it. Call on the session's executor.
  SessionStatus status() const;

  // --- for the link ---
  // Queues a whole frame for the writer, suspending while the queue is full; a frame for a
  // closed queue is dropped.
  asio::awaitable<void> queue(Frame frame);
  // The send queue is closed: the writer has stopped and the session is ending.
  bool closing() const { return sendChan.closed(); }
  // The session has been told to end (close, a failed read or write).
  bool cancelled() const { return cancelled_; }
  // Both I/O coroutines have ended.
  bool ended() const { return ended_; }
  // Ends the session after what is queued has been written, logging `err` as a failed read.
  asio::awaitable<void> endAfterQueued(const Error& err);
  // Keeps a decoded frame that nothing answers (an S-frame, an I-frame of a type no service
  // serves): the first is kept and nothing reads it, later ones are dropped.
  void handOver(APDU apdu);
  // handOver for an I-frame, counted for the log.
  void handOverIFrame(APDU apdu);
  // Installs the link (NewClient does, or a test).
  void setLink(std::unique_ptr<Link> link) { link_ = std::move(link); }
  Link* link() { return link_.get(); }

  // --- for tests ---
  // The oldest frame waiting in the send queue, taken as the writer would.
  std::optional<Frame> takeQueued();
  // Ends the send queue: a producer waiting on it resumes at once and later frames are dropped.
  void closeSendQueue();

 private:
  friend std::shared_ptr<Client> NewClient(Stream conn, std::shared_ptr<entity::RTUCacheData> rtuCacheData,
                                           std::shared_ptr<models::ProjectCacheData> projectCacheData,
                                           std::string projectID, std::shared_ptr<apiclient::API> api,
                                           SessionSettings settings);

  asio::awaitable<void> read();
  asio::awaitable<void> write();
  // Waits for the deadline with a plain handler that holds the session: an idle session parks
  // no coroutine for it.
  void watchDeadline();
  void ioTaskEnded();
  void renewDeadline();
  Error ioError(const asio::error_code& ec) const;
  // Logs a failed read step (unless the session is ending) and returns its error.
  Error readFailed(const char* step, const asio::error_code& ec) const;
  // The frame whose start octet and length `parseData` has read: its body, the log, the
  // decoding and the hand-over to the link. A coroutine of its own, so that an idle session
  // parks only the small header read.
  asio::awaitable<Error> parseFrame(uint8_t start, uint8_t length);
  // Ends the session's life: closes the queue, stops the link and aborts pending reads and writes.
  void cancel();
  // Hands a whole frame read (fromMaster) or written to the capture, when it is on.
  void capture(bool fromMaster, std::span<const uint8_t> frame);
  // Counts a received U-frame into its burst; true when its records are left out.
  bool quietUFrame();
  // One warning with the U-frames whose records were left out since the last one, if any.
  void reportQuietUFrames();

  std::string address;
  // Bounded: a producer suspends (never blocks its thread) while the queue is full. The writer
  // ends it when it stops, so that nothing waits for a writer that is gone.
  SendQueue sendChan;
  Stream conn;
  bool cancelled_ = false;
  // Decoded frames that nothing answers: the first is kept, later ones dropped.
  std::unique_ptr<APDU> dataChan;
  int64_t iFrameNum = 0;  // I-frames handed to dataChan, for the log only
  SessionSettings settings_;
  asio::steady_timer deadline_;
  // Declared after what the link and station refer to, so that they go first.
  std::optional<Station> station_;
  std::unique_ptr<Link> link_;

  int endedTasks_ = 0;
  bool ended_ = false;
  // Whole frames read and written, and when the session was made (for the status page).
  uint64_t framesIn_ = 0, framesOut_ = 0;
  std::chrono::system_clock::time_point connectedSince_ = std::chrono::system_clock::now();
  std::unique_ptr<CaptureFlow> captureFlow_;  // made at the first frame captured
  bool deadlinePassed_ = false;

  // U-frame bursts, on the reader.
  BurstCounter uFrames_{3};
  bool quietFrame_ = false;
};

// A session for an accepted connection (TLS already established), with the link of
// `settings_.link.profile`; `Run` starts it.
std::shared_ptr<Client> NewClient(Stream conn, std::shared_ptr<entity::RTUCacheData> rtuCacheData,
                                  std::shared_ptr<models::ProjectCacheData> projectCacheData, std::string projectID,
                                  std::shared_ptr<apiclient::API> api, SessionSettings settings);

}  // namespace relay::service
