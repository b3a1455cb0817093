// A session with one master: its sequence counters, its outgoing queue, the frame builders that
// number frames from the counters and queue them, and the engine that serves the requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "apiclient/api.h"
#include "base/context.h"
#include "entity/point_tables.h"
#include "models/control_confirm.h"
#include "models/device_float_value_item.h"
#include "models/live_cache.h"
#include "iec104/apdu.h"
#include "iec104/frames.h"
#include "service/link_layer.h"
#include "service/send_queue.h"
#include "service/spontaneous.h"
#include "service/stream.h"

namespace relay::service {

using iec104::APDU;
using iec104::Frame;
using iec104::Signal;
using iec104::UCode;

class Client;
class BoundPoints;

// What a session takes from the service besides its tables and cache.
struct SessionSettings {
  // Read and write deadline, renewed by every received header.
  std::chrono::steady_clock::duration contextTimeout = std::chrono::seconds(30);
  // The longest a command waits for the platform before the master gets a negative
  // confirmation; below a master's t1 (15 s), so that the confirmation always comes first.
  std::chrono::steady_clock::duration commandTimeout = std::chrono::seconds(10);
  // Carries the blocking platform calls, so that they never hold up an io thread.
  std::shared_ptr<asio::thread_pool> platformPool;
  // Called on the session's executor once both I/O coroutines have ended.
  std::function<void(Client*)> onEnd;
  // The master's address as the accept reported it. Asking the socket later fails once the
  // master has reset the connection, which left the failure logs without an address. When
  // unset (port 0) the connection's peer address is taken.
  asio::ip::tcp::endpoint peer;
  // Profile, windows, timers and event settings (see link_layer.h).
  LinkSettings link;
  // The point tables bound to the cache, shared by the sessions of one start; made for the
  // session from its tables and cache when unset.
  std::shared_ptr<BoundPoints> points;
};

// Wakes every coroutine waiting on it; each then tests its own condition again. All on the
// session's strand: a waiter tests its condition right before waiting, so no wake-up is lost.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait();
  void notify() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

// The session record of one master connection. Everything is touched only on the session's
// executor (a strand), except the sequence counters, which their own lock guards.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // A session with both counters at 0 and an empty queue bound to `ex`.
  explicit Client(const asio::any_io_executor& ex);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the reading, writing and deadline coroutines on the connection's executor; returns at
  // once. The session ends when reading or writing fails, or through close().
  void Run();
  // Closes the connection, logs "断开服务器连接，程序关闭" and ends the session. Call on the
  // session's executor.
  void close();
  // Reads and handles exactly one frame; an error means the session must end.
  asio::awaitable<Error> parseData();

  // The executor that every session step runs on.
  asio::any_io_executor executor() { return conn.get_executor(); }
  // The master's network address, for the I/O failure logs.
  const std::string& peer() const { return address; }

  // The link as the master sees it. In the standard profile:
  // - every I-frame builder (everything through `build` that carries N(S)) waits, before it
  //   numbers its frame, until data transfer is started (STARTDT act received and confirmed), no
  //   stop is pending and fewer than k frames are unacknowledged; builders are served one at a
  //   time in the order they came, so a spontaneous sender that calls a builder is gated and
  //   numbered like the request worker. A builder of an ended session returns without sending.
  // - `dataTransferStarted` is true between STARTDT con and STOPDT act;
  //   `waitDataTransferStarted` resumes once it is (true) or once the session ends (false),
  //   without polling.
  // - `linkSettings` are the service's settings for this session (profile, k, w, t1-t3,
  //   eventBuffer, timeTags).
  // In the compatible profile data transfer counts as started from the accept and builders never
  // wait for the link. Like every session step, call these on the session's executor.
  // Every builder captures `originator_`, the originator address of the request being answered;
  // a frame that answers no request must not take it from there.
  const LinkSettings& linkSettings() const { return settings.link; }
  bool dataTransferStarted() const;
  asio::awaitable<bool> waitDataTransferStarted();

  // Receive and send sequence counters, each 0..32767: N(R) and N(S) of the next frame sent.
  struct Counters {
    int16_t rsn = 0;
    int16_t ssn = 0;
  };
  Counters counters();
  // Sets both counters, as from a received I-frame's N(S) and N(R).
  void setCounters(int16_t recv, int16_t send);
  // The oldest frame waiting in the send queue, taken as the writer would; for driving builders
  // without a socket.
  std::optional<Frame> takeQueued();
  // Ends the send queue: a builder waiting on it resumes at once and later frames are dropped.
  void closeSendQueue();

  // Frame builders. Each steps its counter (none for U-frames), builds one frame, logs it at
  // info level and queues it, suspending while the queue is full. A frame that cannot be built
  // (a value or address out of range, or more objects than one frame holds: 60 single points,
  // 40 normalised values, 48 integrated totals, 240 time octets) is not sent: the counter is put
  // back to what it was, the failure is logged where the frame type defines a message, and the
  // builder returns. A frame for a closed queue is dropped. Only the session's reading coroutine
  // calls builders, one at a time.
  // Arguments are read before the builder first suspends; co_await the builder at once.
  asio::awaitable<void> sendUFrame(UCode cmd);
  asio::awaitable<void> sendSFrame();
  asio::awaitable<void> sendTotalCallConfirm(uint16_t rtuPort);
  // The data of an interrogation: `cause` 20 (station) or 21-36 (group 1-16).
  asio::awaitable<void> sendSinglePointYX(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                          iec104::Cot cause = iec104::Cot::Interrogated);
  asio::awaitable<void> sendtNormalizeYC(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                         iec104::Cot cause = iec104::Cot::Interrogated);
  asio::awaitable<void> sendTotalCallEnd(uint16_t rtuPort);
  asio::awaitable<void> sendElectricityTotalCallConfirm(uint16_t rtuPort);
  // `valueList` sorted by PointNo: the frame carries only the first item's address.
  // `cause` 37 (general counter request) or 38-41 (counter group 1-4).
  asio::awaitable<void> sendElectricityCumu(uint16_t rtuPort, std::span<const models::DeviceFloatValueItem> valueList,
                                            iec104::Cot cause = iec104::Cot::CounterInterrogated);
  asio::awaitable<void> sendElectricityTotalCallEnd(uint16_t rtuPort);
  asio::awaitable<void> sendTimeSyncConfirm(uint16_t rtuPort, std::span<const uint8_t> tsByte);
  asio::awaitable<void> sendControlConfirmResp(uint16_t rtuPort, models::ControlConfirm controlConfirm);
  asio::awaitable<void> sendControlCancelResp(uint16_t rtuPort, models::ControlConfirm controlConfirm);
  // Objects of a standard type (iec104::encodeMeasured) with `cause`. An answer to a request
  // (cause 20 or 37) carries the request's originator address, spontaneous data (3) carries 0.
  asio::awaitable<void> sendMeasured(uint16_t rtuPort, iec104::TypeId type, iec104::Cot cause,
                                     std::span<const iec104::Measured> items);
  // Hands changes to the session from any thread: on its executor they join the event buffer when
  // data transfer is started (the standard profile), and are dropped otherwise.
  void offerEvents(std::shared_ptr<const std::vector<Event>> events);
  // The request `asdu` sent back with `cause`, P/N set when `negative` (steps rsn, as the first
  // answer to a request does).
  asio::awaitable<void> sendMirror(std::span<const uint8_t> asdu, iec104::Cot cause, bool negative);

 private:
  friend std::shared_ptr<Client> NewClient(Stream conn,
                                           std::shared_ptr<entity::RTUCacheData> rtuCacheData,
                                           std::shared_ptr<models::ProjectCacheData> projectCacheData,
                                           std::string projectID, std::shared_ptr<apiclient::API> api,
                                           SessionSettings settings);

  // Which counter a frame steps; Ack is the S-frame, which steps rsn in the compatible profile.
  enum class Step { None, Rsn, Ssn, Ack };
  // What a builder logs: the sent frame's line (its octets for "% X"), and the failures that the
  // frame type reports (null: not logged).
  struct BuildTexts {
    const char* sent;
    const char* tooMany = nullptr;
    const char* pointNo = nullptr;
    const char* value = nullptr;
  };
  // The one step behind every builder: step the counter, encode with both counters as they stand
  // after it, put the counter back and log the failure if the frame cannot be built, otherwise
  // log and queue it. Takes everything by value: the builders return its coroutine directly.
  template <class Encode>
  asio::awaitable<void> build(Step step, BuildTexts texts, Encode encode);
  // build in the standard profile: numbers from the link layer, gated by the k window.
  template <class Encode>
  asio::awaitable<void> buildLinked(Step step, BuildTexts texts, Encode encode);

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
  // dispatch. A coroutine of its own, so that an idle session parks only the small header read.
  asio::awaitable<Error> parseFrame(uint8_t start, uint8_t length);
  // Ends the session's life: closes both queues and aborts pending reads and writes.
  void cancel();
  // Closes both queues and aborts pending reads and writes; part of what `cancel` does.
  void stopIO();
  // The N(S) to number the answer to an I-frame from, given the master's N(R).
  int16_t nextSendNumber(int16_t masterRecv);
  // Records the N(S) of an I-frame about to be queued.
  void noteSent(const Frame& frame);
  void handOver(APDU apdu);
  // `asdu` is the request's ASDU as received (type identification first).
  asio::awaitable<Error> dispatchIFrame(APDU apdu, std::span<const uint8_t> asdu);
  // Whether an I-frame whose ASDU the decoder refused is answered (and the session kept): a
  // double command or a type this station does not know; false when the session must end.
  static bool answerable(std::span<const uint8_t> body);
  // The answer to such an I-frame; `asdu` is its ASDU.
  asio::awaitable<void> refuseUndecoded(std::span<const uint8_t> asdu);

  // Standard profile: a request taken off the reader, for the request worker.
  struct Request {
    std::optional<APDU> apdu;   // none: an answerable ASDU the decoder refused
    std::vector<uint8_t> body;  // control field and ASDU as received
  };
  using RequestChannel = asio::experimental::channel<void(asio::error_code, Request)>;
  // Requests that may wait for the worker; a master that sends more stalls the reader (and only
  // its own session) until the worker takes one.
  static constexpr std::size_t kPendingRequests = 32;
  // What only a session of the standard profile has: its link layer and the notifiers and timer
  // its coroutines wait on, the request worker's queue and the buffered changes. Made by
  // NewClient for that profile alone, so that a compatible session carries none of it.
  struct Linked {
    Linked(const asio::any_io_executor& ex, const LinkSettings& s)
        : layer(s),
          changed(ex),
          numberingFree(ex),
          requests(ex, kPendingRequests),
          timer(ex, asio::steady_timer::time_point::max()),
          events(s.eventBuffer),
          eventSignal(ex) {}
    LinkLayer layer;
    Notifier changed;        // link state changed (window, start, stop, session end)
    Notifier numberingFree;  // the I-frame numbering turn is free
    bool numbering = false;  // an I-frame builder holds the numbering turn
    RequestChannel requests;
    asio::steady_timer timer;
    // Spontaneous transmission: changes waiting to be sent, and the signal that wakes the sender
    // (something new, or the session's end).
    EventBuffer events;
    Notifier eventSignal;
    uint64_t droppedInBurst = 0;  // events dropped since the buffer last ran empty
  };
  // The reader's part of a frame in the standard profile: link checks, U- and S-frames answered
  // at once, requests handed to the worker.
  asio::awaitable<Error> linkFrame(std::optional<APDU> apdu, std::span<const uint8_t> body);
  asio::awaitable<void> serveRequests(std::shared_ptr<Client> self);
  asio::awaitable<void> runLinkTimers(std::shared_ptr<Client> self);
  // STOPDT con once a pending stop has every sent I-frame acknowledged.
  asio::awaitable<void> confirmStopWhenDue();
  // The link state changed: wake builders and re-arm the timers.
  void linkChanged();
  // Ends the session after what is queued has been written, logging `err` as a failed read.
  asio::awaitable<void> endAfterQueued(const Error& err);
  // The values of the points of `type` under `common`; of interrogation group `group` only when
  // it is not 0.
  asio::awaitable<Result<std::vector<models::DeviceFloatValueItem>>> collect(iec104::TypeId type, uint16_t common,
                                                                            int64_t group = 0);
  // Standard profile: the confirmation or termination of an interrogation, echoing the request's
  // data unit identifier, address and qualifier.
  asio::awaitable<void> sendQualifierEcho(std::span<const uint8_t> asdu, iec104::Cot cause, bool negative = false);
  asio::awaitable<Error> totalCall(uint16_t common, std::span<const uint8_t> asdu);
  asio::awaitable<Error> electricityTotalCall(uint16_t common, std::span<const uint8_t> asdu);
  // Select, execute (cause 6) or cancel (cause 8) of a double command.
  asio::awaitable<void> controlCommand(uint16_t common, std::span<const uint8_t> asdu, bool cancel);
  asio::awaitable<void> timeSync(uint16_t common, const std::vector<uint8_t>& tsByte, std::span<const uint8_t> asdu);
  asio::awaitable<void> queue(Frame frame);
  // The standard profile's sender of buffered changes; runs on the session's executor until the
  // session ends, packing consecutive changes of one type and common address into one frame.
  asio::awaitable<void> sendEvents(std::shared_ptr<Client> self);
  // Standard-type data in frames of what one frame holds.
  asio::awaitable<void> sendMeasuredInFrames(uint16_t rtuPort, iec104::TypeId type, iec104::Cot cause,
                                             const std::vector<models::DeviceFloatValueItem>& values);

  std::string address;

  // Guards rsn, ssn, sentCount_ and ackedFloor_.
  std::mutex lock;
  int16_t rsn = 0;
  int16_t ssn = 0;
  // Own send count: N(S) of the next I-frame; and the master's N(R) last seen.
  int16_t sentCount_ = 0;
  int16_t ackedFloor_ = 0;

  // Bounded: a builder suspends (never blocks its thread) while the queue is full. The writer
  // ends it with closeSendQueue when it stops, so that a builder never waits for a writer that
  // is gone.
  SendQueue sendQueue;
  Stream conn;
  // The session's life: ended by `cancel`. Only the session's own coroutines ask, on its strand.
  bool cancelled_ = false;
  // Decoded frames that no service answers (S-frames, I-frames of other types): the first is kept
  // and nothing reads it, later ones are dropped. Empty until such a frame arrives.
  std::unique_ptr<APDU> dataChan;
  int64_t iFrameNum = 0;  // I-frames handed to dataChan, for the log only
  // Originator address of the request being answered: every reply to it carries it back.
  uint8_t originator_ = 0;
  std::shared_ptr<entity::RTUCacheData> rtuCacheData;
  std::shared_ptr<apiclient::API> api;
  std::string projectID;
  std::shared_ptr<models::ProjectCacheData> projectCacheData;
  SessionSettings settings;
  asio::steady_timer deadline;

  // Null in the compatible profile.
  std::unique_ptr<Linked> linked_;

  int endedTasks_ = 0;
  bool ended_ = false;
  bool deadlinePassed_ = false;
};

// A session for an accepted connection (TLS already established), with both counters at 0;
// `Run` starts it.
std::shared_ptr<Client> NewClient(Stream conn, std::shared_ptr<entity::RTUCacheData> rtuCacheData,
                                  std::shared_ptr<models::ProjectCacheData> projectCacheData, std::string projectID,
                                  std::shared_ptr<apiclient::API> api, SessionSettings settings);

}  // namespace relay::service
