// An IEC 60870-5-104 master session for people and tests.
//
// `Master::Run` connects, sends STARTDT act, waits for its confirmation and runs the steps of
// its options in order on that started connection. It checks the station's sequence numbers
// (each I-frame's N(S) must equal the number of I-frames received before it on that connection,
// modulo 32768; an N(R) must not acknowledge I-frames never sent), acknowledges received
// I-frames with an S-frame once w are unacknowledged and at the end of every step, answers
// TESTFR act, and stops at the first protocol error. With --strict it also checks what a
// standard master checks (see Options::strict) and ends the run with STOPDT act, awaiting
// STOPDT con. Points and confirmations are printed to the given stream as they arrive and kept
// for the caller. Blocking sockets, one thread; every wait is bounded by the options' timeout.
// With a TLS CA in the options the connection speaks TLS (1.2 or later) and the station's
// certificate must be issued by that CA and name the host connected to.
//
// With --standby the master holds two connections of one redundancy group, [A] (the first,
// started) and [B] (the standby, stopped). Each has its own numbering, windows and --strict
// checks; the stopped one is read whenever the master waits, answers TESTFR act and sends its
// own after a quiet spell. The switch and cut steps move the started role to the other
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"
#include "frames.h"

struct ssl_st;
struct ssl_ctx_st;

namespace relay::master104 {

// Why a run stopped: the step it was in ("connect" and "startdt" before the first step), what
// went wrong, and the frame concerned (the station's frame, or the master's own frame whose
// answer did not come); `frame` may be empty (a refused connection).
struct Failure {
  std::string step;
  std::string reason;
  Bytes frame;
  // "step gi: sequence error: ... [68 0E ...]"
  std::string text() const;
};

// What happened to a connection of the redundancy group (--standby): connected, started,
// stopped, cut. `link` is "A" or "B".
struct LinkEvent {
  std::string step;
  std::string link;
  std::string event;  // "STARTDT con, data transfer started", ...
  RELAY_JSON_NAMED(step, "step", link, "link", event, "event")
};

class Master {
 public:
  Master(Options opts, std::ostream& out);
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Runs every step; the first failure, or none. Closes the connection in every case.
  std::optional<Failure> Run();

  const std::vector<Point>& points() const { return points_; }
  const std::vector<Confirmation>& confirmations() const { return confirmations_; }
  const std::vector<LinkEvent>& linkEvents() const { return linkEvents_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Incoming {
    Bytes raw;
    iec104::APDU apdu;
    bool isI() const { return apdu.CtrType == iec104::kIFormat; }
  };
  // Where a connection's data transfer stands: Stopped before STARTDT act and after STOPDT con.
  enum class Transfer { Stopped, Starting, Started, Stopping };
  // One TCP (or TLS) connection to the station and its link-layer state.
  struct Connection {
    char label = 'A';
    std::string host;
    uint16_t port = 0;
    int fd = -1;
    ssl_ctx_st* tlsCtx = nullptr;
    ssl_st* tls = nullptr;
    std::string tlsError;   // OpenSSL's reason for the last failed read or write
    Bytes in;               // octets received and not yet framed
    uint16_t sent = 0;      // I-frames sent, modulo 32768
    uint16_t received = 0;  // I-frames received, modulo 32768
    uint16_t acked = 0;     // the station's latest N(R)
    int unacked = 0;        // I-frames received since the master last acknowledged
    bool testPending = false;
    Clock::time_point testDeadline{};  // TESTFR con due by then while testPending
    Bytes lastSent;
    Clock::time_point lastActivity{};  // the latest frame either way
    Clock::time_point lastReceived{};  // the latest I-frame received
    Transfer transfer = Transfer::Stopped;
    bool wasStarted = false;  // a STARTDT con came on this connection
    bool open() const { return fd >= 0; }
  };

  // Connects `c` to its host and port, and speaks TLS on it when configured; with
  // `stepsOfItsOwn` (at the start of the run) a failure names the step "connect" or "tls".
  void open(Connection& c, bool stepsOfItsOwn);
  void connect(Connection& c);
  void startTls(Connection& c);
  // Through TLS when on: > 0 octets, 0 end of stream, < 0 error (errno EAGAIN: nothing yet).
  long receive(Connection& c, uint8_t* p, std::size_t n);
  long transmit(Connection& c, const uint8_t* p, std::size_t n);
  // What SSL_read or SSL_write returning `k` means, in the terms of recv and send.
  long tlsOutcome(Connection& c, int k);
  // Why the last receive or transmit on `c` failed.
  std::string ioError(const Connection& c) const;
  // Closes `c` and forgets its link state; its label, host and port stay.
  void closeConnection(Connection& c);
  void runStep(const Step& s);
  void interrogation(uint8_t type, const Bytes& asdu);
  // Sends `asdu` (nothing when empty) and waits for its answer of `type` at `ioa` with
  // `expectedCause`; a termination of an earlier execute is passed over while waiting for
  // another cause.
  Confirmation confirmedCommand(const std::string& step, const Bytes& asdu, uint8_t type, uint32_t ioa,
                                uint8_t expectedCause);
  // An execute of plain type `plain` for step `s`: its confirmation and, with --strict, its
  // termination.
  void executedCommand(const std::string& step, uint8_t plain, const Step& s);
  // The type sent for plain type `plain`: its time-tagged form with --time.
  uint8_t commandType(uint8_t plain) const;
  // The command ASDU of step `s` for plain type `plain`.
  Bytes commandOf(uint8_t plain, const Step& s, bool select, uint8_t cause) const;
  static constexpr uint8_t kDouble = +iec104::TypeId::C_DC_NA_1;
  static constexpr uint8_t kTaggedOffset = 13;  // 58..64 are 45..51 with CP56Time2a
  void testFrame();
  // --strict: the confirmation or termination `in` carries the qualifier of `request`.
  void checkQualifierEcho(const Bytes& request, const Incoming& in);
  // STARTDT act on the started connection, then STARTDT con within the time-out.
  void startDataTransfer();
  // STOPDT act on the started connection, then STOPDT con within the time-out; I-frames that
  // come meanwhile are acknowledged at once.
  void stopDataTransfer();
  // The switch and cut steps.
  void switchOver();
  void cut();
  void idle(Clock::duration d, bool keepAlive);
  // The quiet spell after which a connection is tested with TESTFR act: well inside the station's
  // idle time-out (commonly 20 to 30 s) without flooding it.
  Clock::duration keepAliveAfter() const;

  Connection& active() { return conns_[active_]; }
  // The other connection of the group while it is open; nullptr without --standby.
  Connection* standby();

  // Reads and checks one frame of the started connection, answering what the link layer
  // answers; nothing by `deadline`. Meanwhile the standby's frames are handled and it is
  // tested when quiet.
  std::optional<Incoming> next(Clock::time_point deadline);
  // One whole frame buffered on `c`, decoded and handled; nothing while the frame is partial.
  std::optional<Incoming> takeFrame(Connection& c);
  // Reads what `c` has; fails on the end of its stream.
  void fill(Connection& c);
  // The link layer's part of a frame that came on `c`: numbering, acknowledgement, TESTFR, the
  // transfer state, the points it carries.
  void handle(Connection& c, const Incoming& in);
  // TESTFR act on the standby after a quiet spell; its TESTFR con due within the time-out.
  void superviseStandby(Connection& c);
  void checkAck(Connection& c, uint16_t nr, const Bytes& raw);
  void sendI(const Bytes& asdu);
  void sendS(Connection& c);
  void sendRaw(Connection& c, const Bytes& frame);
  // Acknowledges what is unacknowledged on every open connection.
  void acknowledgePending();
  // Ends the run; with --standby the reason names the connection ("[B] ...").
  [[noreturn]] void failOn(const Connection& c, std::string reason, Bytes frame);
  [[noreturn]] void fail(std::string reason, Bytes frame);

  void print(const Point& p);
  void print(const Confirmation& c);
  // With --standby: "switch: [B] STARTDT con, data transfer started" (or a JSON object with step,
  // link and event).
  void printLink(const Connection& c, const std::string& event);

  Options opts_;
  std::ostream& out_;
  Connection conns_[2];
  int active_ = 0;  // the index in conns_ of the connection data transfer runs on
  std::string step_;

  bool headerPrinted_ = false;
  std::vector<Point> points_;
  std::vector<Confirmation> confirmations_;
  std::vector<LinkEvent> linkEvents_;
};

// The whole program: parses `args` (without the program name), runs, prints points to `out` and
// usage or the failure to `err`. Returns the exit status: 0 success, 1 protocol error or
// connection failure, 2 bad command line.
int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace relay::master104
