// An IEC 60870-5-104 master session for people and tests.
//
// `Master::Run` connects, sends STARTDT act, waits for its confirmation and runs the steps of
// its options in order on that one connection. It checks the station's sequence numbers (each
// I-frame's N(S) must equal the number of I-frames received before it, modulo 32768; an N(R)
// must not acknowledge I-frames never sent), acknowledges received I-frames with an S-frame
// once w are unacknowledged and at the end of every step, answers TESTFR act, and stops at the
// first protocol error. With --strict it also checks what a standard master checks (see
// Options::strict) and ends the run with STOPDT act, awaiting STOPDT con. Points and confirmations are printed to the
// given stream as they arrive and kept for the caller. Blocking sockets, one thread; every wait is bounded by the
// options' timeout. With a TLS CA in the options the connection speaks TLS (1.2 or later) and
// the station's certificate must be issued by that CA and name the host connected to.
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

 private:
  using Clock = std::chrono::steady_clock;
  struct Incoming {
    Bytes raw;
    iec104::APDU apdu;
    bool isI() const { return apdu.CtrType == iec104::kIFormat; }
  };

  void connect();
  void startTls();
  // Through TLS when on: > 0 octets, 0 end of stream, < 0 error (errno EAGAIN: nothing yet).
  long receive(uint8_t* p, std::size_t n);
  long transmit(const uint8_t* p, std::size_t n);
  // What SSL_read or SSL_write returning `k` means, in the terms of recv and send.
  long tlsOutcome(int k);
  // Why the last receive or transmit failed.
  std::string ioError() const;
  void closeConnection();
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
  // --strict: STOPDT act, then STOPDT con within the time-out.
  void stopDataTransfer();
  void idle(Clock::duration d, bool keepAlive);

  // Reads and checks one frame, answering what the link layer answers; nothing by `deadline`.
  std::optional<Incoming> next(Clock::time_point deadline);
  void checkAck(uint16_t nr, const Bytes& raw);
  void sendI(const Bytes& asdu);
  void sendS();
  void sendRaw(const Bytes& frame);
  void acknowledgePending();
  [[noreturn]] void fail(std::string reason, Bytes frame);

  void print(const Point& p);
  void print(const Confirmation& c);

  Options opts_;
  std::ostream& out_;
  int fd_ = -1;
  ssl_ctx_st* tlsCtx_ = nullptr;
  ssl_st* tls_ = nullptr;
  std::string tlsError_;  // OpenSSL's reason for the last failed read or write
  Bytes in_;              // octets received and not yet framed

  std::string step_;
  uint16_t sent_ = 0;      // I-frames sent, modulo 32768
  uint16_t received_ = 0;  // I-frames received, modulo 32768
  uint16_t acked_ = 0;     // the station's latest N(R)
  int unacked_ = 0;        // I-frames received since the master last acknowledged
  bool testPending_ = false;
  Bytes lastSent_;
  Clock::time_point lastActivity_;

  bool headerPrinted_ = false;
  std::vector<Point> points_;
  std::vector<Confirmation> confirmations_;
};

// The whole program: parses `args` (without the program name), runs, prints points to `out` and
// usage or the failure to `err`. Returns the exit status: 0 success, 1 protocol error or
// connection failure, 2 bad command line.
int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace relay::master104
