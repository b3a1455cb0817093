#include "master.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace relay::master104 {
namespace {

using namespace std::chrono_literals;

// Thrown inside a run and caught by Run: every failure ends the run.
struct Stop {
  Failure failure;
};

std::string secondsText(std::chrono::milliseconds d) { return fmt::format("{}s", d.count() / 1000.0); }

// Milliseconds left until `deadline`, for poll: never negative, rounded up.
int pollWait(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// "activation confirmation" and friends for error texts.
std::string causeText(uint8_t code) {
  switch (code) {
    case 44: return "unknown type identification";
    case 45: return "unknown cause of transmission";
    case 46: return "unknown common address";
    case 47: return "unknown information object address";
    default: return fmt::format("cause {}", code);
  }
}

}  // namespace

std::string Failure::text() const {
  std::string s = fmt::format("step {}: {}", step, reason);
  if (!frame.empty()) s += fmt::format(" [{}]", hexOf(frame));
  return s;
}

Master::Master(Options opts, std::ostream& out) : opts_(std::move(opts)), out_(out) {}

Master::~Master() { closeConnection(); }

void Master::closeConnection() {
  if (tls_) SSL_free(tls_);
  if (tlsCtx_) SSL_CTX_free(tlsCtx_);
  tls_ = nullptr;
  tlsCtx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<Failure> Master::Run() {
  std::optional<Failure> result;
  try {
    step_ = "connect";
    connect();
    if (!opts_.tlsCa.empty()) {
      step_ = "tls";
      startTls();
    }
    step_ = "startdt";
    sendRaw(encodeU(iec104::startDtAct));
    const auto deadline = Clock::now() + opts_.timeout;
    bool started = false;
    while (!started) {
      auto in = next(deadline);
      if (!in) fail(fmt::format("no STARTDT con within {}", secondsText(opts_.timeout)), lastSent_);
      if (opts_.strict && in->isI()) fail("I-frame before STARTDT con", in->raw);
      if (in->apdu.CtrType == iec104::kUFormat &&
          std::get<iec104::UFrame>(in->apdu.CtrFrame).cmd == iec104::startDtCon) {
        started = true;
      }
    }
    for (const Step& s : opts_.steps) {
      step_ = s.name();
      runStep(s);
      acknowledgePending();
    }
    if (opts_.strict) stopDataTransfer();
  } catch (const Stop& stop) {
    result = stop.failure;
  }
  out_.flush();
  closeConnection();
  return result;
}

void Master::connect() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(opts_.port);
  if (int rc = ::getaddrinfo(opts_.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    fail(fmt::format("cannot resolve {}: {}", opts_.host, gai_strerror(rc)), {});
  }
  std::string lastError = "no address";
  const auto deadline = Clock::now() + opts_.timeout;
  for (addrinfo* a = res; a != nullptr && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, pollWait(deadline));
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) {
        rc = 0;
      } else {
        errno = rc == 0 ? ETIMEDOUT : (soErr != 0 ? soErr : errno);
        rc = -1;
      }
    }
    if (rc != 0) {
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  ::freeaddrinfo(res);
  if (fd_ < 0) fail(fmt::format("cannot connect to {}:{}: {}", opts_.host, opts_.port, lastError), {});
  lastActivity_ = Clock::now();
}

namespace {
// OpenSSL's reason for the last failure; empties its error queue.
std::string openSslReason() {
  std::string reason;
  while (const unsigned long e = ERR_get_error()) {
    if (reason.empty() && ERR_reason_error_string(e)) reason = ERR_reason_error_string(e);
  }
  return reason;
}
}  // namespace

void Master::startTls() {
  // OpenSSL writes with write(2), without MSG_NOSIGNAL: a station that closed the connection
  // must fail the write, not end the program.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  auto failWith = [this](const std::string& what) { fail(what + ": " + openSslReason(), {}); };
  tlsCtx_ = SSL_CTX_new(TLS_client_method());
  if (!tlsCtx_) failWith("TLS");
  SSL_CTX_set_min_proto_version(tlsCtx_, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(tlsCtx_, opts_.tlsCa.c_str(), nullptr) != 1) {
    failWith(fmt::format("cannot load --tls-ca {}", opts_.tlsCa));
  }
  SSL_CTX_set_verify(tlsCtx_, SSL_VERIFY_PEER, nullptr);
  if (!opts_.tlsCert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(tlsCtx_, opts_.tlsCert.c_str()) != 1) {
      failWith(fmt::format("cannot load --tls-cert {}", opts_.tlsCert));
    }
    if (SSL_CTX_use_PrivateKey_file(tlsCtx_, opts_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      failWith(fmt::format("cannot load --tls-key {}", opts_.tlsKey));
    }
  }
  tls_ = SSL_new(tlsCtx_);
  if (!tls_ || SSL_set_fd(tls_, fd_) != 1) failWith("TLS");
  // The certificate must name what was connected to: an address as an IP entry, a name as a
  // DNS entry (also sent as the server name).
  in6_addr scratch{};
  const bool isAddress = ::inet_pton(AF_INET, opts_.host.c_str(), &scratch) == 1 ||
                         ::inet_pton(AF_INET6, opts_.host.c_str(), &scratch) == 1;
  if (isAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_), opts_.host.c_str());
  } else {
    SSL_set1_host(tls_, opts_.host.c_str());
    SSL_set_tlsext_host_name(tls_, opts_.host.c_str());
  }
  const auto deadline = Clock::now() + opts_.timeout;
  while (true) {
    const int rc = SSL_connect(tls_);
    if (rc == 1) break;
    const int e = SSL_get_error(tls_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      const int r = ::poll(&p, 1, pollWait(deadline));
      if (r == 0) fail(fmt::format("no TLS handshake within {}", secondsText(opts_.timeout)), {});
      continue;
    }
    const long verify = SSL_get_verify_result(tls_);
    std::string reason = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openSslReason();
    if (reason.empty()) reason = "connection closed by the station";
    fail("TLS handshake failed: " + reason, {});
  }
  lastActivity_ = Clock::now();
}

long Master::receive(uint8_t* p, std::size_t n) {
  if (!tls_) return ::recv(fd_, p, n, 0);
  errno = 0;
  return tlsOutcome(SSL_read(tls_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20))));
}

long Master::transmit(const uint8_t* p, std::size_t n) {
  if (!tls_) return ::send(fd_, p, n, MSG_NOSIGNAL);
  errno = 0;
  return tlsOutcome(SSL_write(tls_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20))));
}

long Master::tlsOutcome(int k) {
  if (k > 0) return k;
  const int e = SSL_get_error(tls_, k);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  tlsError_ = openSslReason();
  // A close without close_notify is how most stations end a connection: an end of stream.
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && tlsError_.empty() && errno == 0)) {
    tlsError_ = "connection closed by the station";
    return 0;
  }
  if (tlsError_.empty()) tlsError_ = std::strerror(errno);
  return -1;
}

std::string Master::ioError() const { return tls_ && !tlsError_.empty() ? tlsError_ : std::strerror(errno); }

void Master::runStep(const Step& s) {
  using K = Step::Kind;
  switch (s.kind) {
    case K::GI: interrogation(+iec104::TypeId::C_IC_NA_1, interrogationAsdu(opts_.ca)); return;
    case K::CI: interrogation(+iec104::TypeId::C_CI_NA_1, counterInterrogationAsdu(opts_.ca)); return;
    case K::Clock:
      confirmedCommand("clock", clockSyncAsdu(opts_.ca, std::chrono::system_clock::now()), +iec104::TypeId::C_CS_NA_1,
                       0, +iec104::Cot::ActivationCon);
      return;
    case K::Select:
      confirmedCommand("select", commandOf(kDouble, s, true, +iec104::Cot::Activation), commandType(kDouble), s.ioa,
                       +iec104::Cot::ActivationCon);
      return;
    case K::Execute: executedCommand("execute", kDouble, s); return;
    case K::Cancel:
      confirmedCommand("cancel", commandOf(kDouble, s, true, +iec104::Cot::Deactivation), commandType(kDouble), s.ioa,
                       +iec104::Cot::DeactivationCon);
      return;
    case K::Command:
      step_ = "command (select)";
      confirmedCommand("select", commandOf(kDouble, s, true, +iec104::Cot::Activation), commandType(kDouble), s.ioa,
                       +iec104::Cot::ActivationCon);
      step_ = "command (execute)";
      executedCommand("execute", kDouble, s);
      return;
    case K::Single:
    case K::RegulatingStep:
    case K::SetNormalised:
    case K::SetScaled:
    case K::SetFloat:
    case K::Bitstring: {
      const uint8_t plain = s.kind == K::Single           ? +iec104::TypeId::C_SC_NA_1
                            : s.kind == K::RegulatingStep ? +iec104::TypeId::C_RC_NA_1
                            : s.kind == K::SetNormalised  ? +iec104::TypeId::C_SE_NA_1
                            : s.kind == K::SetScaled      ? +iec104::TypeId::C_SE_NB_1
                            : s.kind == K::SetFloat       ? +iec104::TypeId::C_SE_NC_1
                                                          : +iec104::TypeId::C_BO_NA_1;
      if (opts_.select && plain != +iec104::TypeId::C_BO_NA_1) {
        step_ = s.name() + " (select)";
        confirmedCommand(s.name(), commandOf(plain, s, true, +iec104::Cot::Activation), commandType(plain), s.ioa,
                         +iec104::Cot::ActivationCon);
        step_ = s.name() + " (execute)";
      }
      executedCommand(s.name(), plain, s);
      return;
    }
    case K::TestFR: testFrame(); return;
    case K::Watch: idle(s.duration, true); return;
    case K::Sleep: idle(s.duration, false); return;
  }
}

void Master::interrogation(uint8_t type, const Bytes& asdu) {
  sendI(asdu);
  bool confirmed = false;
  auto deadline = Clock::now() + opts_.timeout;
  while (true) {
    auto in = next(deadline);
    if (!in) {
      fail(fmt::format("no activation {} within {}", confirmed ? "termination" : "confirmation",
                       secondsText(opts_.timeout)),
           lastSent_);
    }
    if (!in->isI()) continue;
    deadline = Clock::now() + opts_.timeout;
    if (in->apdu.ASDU.TypeID != type) continue;
    const uint8_t cause = in->apdu.ASDU.Cause & iec104::kCotMask;
    if (opts_.strict) checkQualifierEcho(asdu, *in);
    if (cause == +iec104::Cot::ActivationCon && !confirmed) {
      confirmed = true;
    } else if (cause == +iec104::Cot::ActivationTerm && confirmed) {
      return;
    } else if (cause == +iec104::Cot::ActivationTerm) {
      fail("activation termination before the activation confirmation", in->raw);
    } else {
      fail(fmt::format("unexpected answer with {}", causeText(cause)), in->raw);
    }
  }
}

void Master::checkQualifierEcho(const Bytes& request, const Incoming& in) {
  // The qualifier (QOI, QCC) is the last octet of the one object: IOA (3 octets) after the
  // six octets of the data unit identifier.
  constexpr std::size_t kQualifier = 6 + 3;
  const std::size_t at = 2 + 4 + kQualifier;  // start, length, control field
  if (request.size() <= kQualifier) return;
  if (in.raw.size() <= at) fail("confirmation without its qualifier", in.raw);
  if (in.raw[at] != request[kQualifier]) {
    fail(fmt::format("qualifier {:#04x} echoed as {:#04x}", request[kQualifier], in.raw[at]), in.raw);
  }
}

void Master::stopDataTransfer() {
  step_ = "stopdt";
  sendRaw(encodeU(iec104::stopDtAct));
  const auto deadline = Clock::now() + opts_.timeout;
  while (true) {
    auto in = next(deadline);
    if (!in) fail(fmt::format("no STOPDT con within {}", secondsText(opts_.timeout)), encodeU(iec104::stopDtAct));
    // The station confirms once everything it sent is acknowledged: acknowledge what comes.
    if (in->isI()) acknowledgePending();
    if (in->apdu.CtrType == iec104::kUFormat && std::get<iec104::UFrame>(in->apdu.CtrFrame).cmd == iec104::stopDtCon) {
      return;
    }
  }
}

uint8_t Master::commandType(uint8_t plain) const {
  return opts_.time ? static_cast<uint8_t>(plain + kTaggedOffset) : plain;
}

Bytes Master::commandOf(uint8_t plain, const Step& s, bool select, uint8_t cause) const {
  const Bytes element = commandElement(plain, select, s.on, s.value);
  const Bytes time = opts_.time ? cp56TimeUtc(std::chrono::system_clock::now()) : Bytes{};
  return commandAsdu(opts_.ca, commandType(plain), s.ioa, element, cause, time);
}

void Master::executedCommand(const std::string& step, uint8_t plain, const Step& s) {
  const Bytes asdu = commandOf(plain, s, false, +iec104::Cot::Activation);
  const uint8_t type = commandType(plain);
  confirmedCommand(step, asdu, type, s.ioa, +iec104::Cot::ActivationCon);
  // A negative confirmation has ended the run already: this one was positive.
  if (opts_.strict) confirmedCommand(step, {}, type, s.ioa, +iec104::Cot::ActivationTerm);
}

Confirmation Master::confirmedCommand(const std::string& step, const Bytes& asdu, uint8_t type, uint32_t ioa,
                                      uint8_t expectedCause) {
  if (!asdu.empty()) sendI(asdu);
  const auto deadline = Clock::now() + opts_.timeout;
  const bool termination = expectedCause == +iec104::Cot::ActivationTerm;
  while (true) {
    auto in = next(deadline);
    if (!in) {
      fail(fmt::format("no {} within {}", termination ? "activation termination" : "confirmation",
                       secondsText(opts_.timeout)),
           lastSent_);
    }
    if (!in->isI() || in->apdu.ASDU.TypeID != type) continue;
    Confirmation c = confirmationOf(in->apdu, in->raw, step);
    // The termination of an earlier execute that this run did not wait for.
    if (!termination && c.cause == +iec104::Cot::ActivationTerm) continue;
    if (c.cause != expectedCause) fail(fmt::format("unexpected answer with {}", causeText(c.cause)), in->raw);
    if (type != +iec104::TypeId::C_CS_NA_1 && c.ioa != ioa) {
      fail(fmt::format("{} for address {} instead of {}", termination ? "termination" : "confirmation", c.ioa, ioa),
           in->raw);
    }
    print(c);
    return c;
  }
}

void Master::testFrame() {
  sendRaw(encodeU(iec104::testFrAct));
  testPending_ = true;
  const auto deadline = Clock::now() + opts_.timeout;
  while (testPending_) {
    if (!next(deadline)) fail(fmt::format("no TESTFR con within {}", secondsText(opts_.timeout)), lastSent_);
  }
}

void Master::idle(Clock::duration d, bool keepAlive) {
  acknowledgePending();
  const auto end = Clock::now() + d;
  // Well inside the station's idle time-out (commonly 20 to 30 s) without flooding it.
  const auto keepAliveAfter = std::min<Clock::duration>(opts_.timeout, 20s);
  const auto ackAfter = std::min<Clock::duration>(opts_.timeout, 1s);
  Clock::time_point testDeadline{};
  Clock::time_point lastReceived = Clock::now();
  while (true) {
    auto deadline = end;
    if (testPending_) deadline = std::min(deadline, testDeadline);
    if (keepAlive && !testPending_) deadline = std::min(deadline, lastActivity_ + keepAliveAfter);
    if (unacked_ > 0) deadline = std::min(deadline, lastReceived + ackAfter);
    // A station that never falls silent still meets the end of the step.
    if (auto in = next(deadline); in && in->isI()) lastReceived = Clock::now();
    const auto now = Clock::now();
    if (testPending_ && now >= testDeadline) {
      fail(fmt::format("no TESTFR con within {}", secondsText(opts_.timeout)), encodeU(iec104::testFrAct));
    }
    if (now >= end) break;
    if (unacked_ > 0 && now >= lastReceived + ackAfter) sendS();
    if (keepAlive && !testPending_ && now >= lastActivity_ + keepAliveAfter) {
      sendRaw(encodeU(iec104::testFrAct));
      testPending_ = true;
      testDeadline = now + opts_.timeout;
    }
  }
}

std::optional<Master::Incoming> Master::next(Clock::time_point deadline) {
  // Frame the buffered octets; read more until one whole frame is in or the deadline passes.
  while (true) {
    if (!in_.empty() && in_[0] != 0x68) fail("frame without start octet 68", in_);
    if (in_.size() >= 2 && in_.size() >= 2u + in_[1]) break;
    // Octets TLS has decrypted already are not seen by poll.
    if (!tls_ || SSL_pending(tls_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, pollWait(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) fail(fmt::format("poll: {}", std::strerror(errno)), {});
      if (rc == 0) return std::nullopt;
    }
    uint8_t buf[4096];
    const long n = receive(buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (Clock::now() >= deadline) return std::nullopt;
      continue;
    }
    if (n <= 0) {
      // A partial frame is what the station left behind; otherwise name what was awaited.
      std::string why = n == 0 ? "connection closed by the station" : fmt::format("connection lost: {}", ioError());
      fail(in_.empty() ? why + "; last frame sent" : why + " within a frame", in_.empty() ? lastSent_ : in_);
    }
    in_.insert(in_.end(), buf, buf + n);
  }
  Incoming in;
  in.raw.assign(in_.begin(), in_.begin() + 2 + in_[1]);
  in_.erase(in_.begin(), in_.begin() + 2 + in_[1]);
  if (Error err = in.apdu.parseAPDU(std::span<const uint8_t>(in.raw).subspan(2), iec104::Sender::Station)) {
    fail(fmt::format("undecodable frame: {}", err.text()), in.raw);
  }
  lastActivity_ = Clock::now();

  if (const auto* i = std::get_if<iec104::IFrame>(&in.apdu.CtrFrame)) {
    const auto ns = static_cast<uint16_t>(i->Send);
    if (ns != received_) fail(fmt::format("sequence error: N(S) {} where {} was expected", ns, received_), in.raw);
    checkAck(static_cast<uint16_t>(i->Recv), in.raw);
    received_ = (received_ + 1) & kSeqMask;
    ++unacked_;
    if (opts_.strict && unacked_ > opts_.k) {
      fail(fmt::format("more than k = {} I-frames without acknowledgement", opts_.k), in.raw);
    }

    const uint8_t causeOctet = in.apdu.ASDU.Cause & 0xFF;
    const uint8_t cause = causeOctet & iec104::kCotMask;
    const uint8_t type = in.apdu.ASDU.TypeID;
    const bool command = (type >= +iec104::TypeId::C_SC_NA_1 && type <= +iec104::TypeId::C_BO_NA_1) ||
                         (type >= +iec104::TypeId::C_SC_TA_1 && type <= +iec104::TypeId::C_BO_TA_1) ||
                         type == +iec104::TypeId::C_IC_NA_1 || type == +iec104::TypeId::C_CI_NA_1 ||
                         type == +iec104::TypeId::C_CS_NA_1;
    if (causeOctet & iec104::kCotNegative) {
      if (command) print(confirmationOf(in.apdu, in.raw, step_));
      fail(fmt::format("negative confirmation ({})", causeText(cause)), in.raw);
    }
    if (cause >= 44 && cause <= 47) fail(fmt::format("station answered {}", causeText(cause)), in.raw);
    for (const Point& p : pointsOf(in.apdu, in.raw, step_)) print(p);
    // Once per frame: a reader of a pipe or file sees the points as they arrive.
    out_.flush();
    if (unacked_ >= opts_.w) sendS();
  } else if (const auto* s = std::get_if<iec104::SFrame>(&in.apdu.CtrFrame)) {
    checkAck(static_cast<uint16_t>(s->Recv), in.raw);
  } else if (const auto* u = std::get_if<iec104::UFrame>(&in.apdu.CtrFrame)) {
    if (u->cmd == iec104::testFrAct) sendRaw(encodeU(iec104::testFrCon));
    if (u->cmd == iec104::testFrCon) testPending_ = false;
  }
  return in;
}

void Master::checkAck(uint16_t nr, const Bytes& raw) {
  // N(R) may move forward from the last acknowledgement up to what was sent, never beyond.
  const uint16_t outstanding = (sent_ - acked_) & kSeqMask;
  const uint16_t advance = (nr - acked_) & kSeqMask;
  if (advance > outstanding) {
    fail(fmt::format("sequence error: N(R) {} acknowledges I-frames never sent ({} sent)", nr, sent_), raw);
  }
  acked_ = nr;
}

void Master::sendI(const Bytes& asdu) {
  const auto deadline = Clock::now() + opts_.timeout;
  while (((sent_ - acked_) & kSeqMask) >= opts_.k) {
    if (!next(deadline)) {
      fail(fmt::format("{} I-frames unacknowledged for {}", opts_.k, secondsText(opts_.timeout)), lastSent_);
    }
  }
  const Bytes f = encodeI(sent_, received_, asdu);
  sendRaw(f);
  sent_ = (sent_ + 1) & kSeqMask;
  unacked_ = 0;  // an I-frame carries N(R) too
}

void Master::sendS() {
  sendRaw(encodeS(received_));
  unacked_ = 0;
}

void Master::acknowledgePending() {
  if (unacked_ > 0) sendS();
}

void Master::sendRaw(const Bytes& frame) {
  lastSent_ = frame;
  std::size_t off = 0;
  while (off < frame.size()) {
    const long n = transmit(frame.data() + off, frame.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, pollWait(Clock::now() + opts_.timeout)) <= 0) fail("cannot send", frame);
      continue;
    }
    if (n <= 0) fail(fmt::format("cannot send: {}", ioError()), frame);
    off += static_cast<std::size_t>(n);
  }
  lastActivity_ = Clock::now();
}

void Master::fail(std::string reason, Bytes frame) { throw Stop{Failure{step_, std::move(reason), std::move(frame)}}; }

void Master::print(const Point& p) {
  points_.push_back(p);
  if (opts_.json) {
    out_ << json::Marshal(p).value_or("{}") << '\n';
    return;
  }
  if (!headerPrinted_) {
    out_ << fmt::format("{:>8}  {:<10} {:<24} {}\n", "address", "type", "value", "quality");
    headerPrinted_ = true;
  }
  std::string value = fmt::format("{}", p.value);
  if (p.raw) value += fmt::format(" (raw {})", *p.raw);
  std::string quality = qualityText(p.typeId, p.quality);
  // Spontaneous data says so, with the time it carries; answers to interrogations print as before.
  if (p.cause == +iec104::Cot::Spontaneous) quality += "  spontaneous";
  if (p.time) quality += "  " + *p.time;
  out_ << fmt::format("{:>8}  {:<10} {:<24} {}\n", p.ioa, p.type, value, quality);
}

void Master::print(const Confirmation& c) {
  confirmations_.push_back(c);
  if (opts_.json) {
    out_ << json::Marshal(c).value_or("{}") << std::endl;
    return;
  }
  std::string what = c.type;
  if (c.type == typeName(+iec104::TypeId::C_DC_NA_1) || c.type == typeName(+iec104::TypeId::C_DC_TA_1)) {
    what += fmt::format(" IOA {} {} {}", c.ioa, (c.dco & 0x80) ? "select" : "execute",
                        (c.dco & 0x03) == 2   ? "on"
                        : (c.dco & 0x03) == 1 ? "off"
                                              : fmt::format("state {}", c.dco & 0x03));
  }
  const char* verdict = c.negative                                 ? "rejected (negative confirmation)"
                        : c.cause == +iec104::Cot::ActivationTerm  ? "terminated"
                        : c.cause == +iec104::Cot::DeactivationCon ? "cancel confirmed"
                                                                   : "confirmed";
  out_ << fmt::format("{}: {} {} by common address {}, cause {}", c.step, what, verdict, c.ca, c.cause) << std::endl;
}

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto opts = ParseCommandLine(args);
  if (!opts) {
    err << "iec104-master: " << opts.error() << '\n' << Usage();
    return 2;
  }
  Master m(std::move(*opts), out);
  if (auto f = m.Run()) {
    out.flush();
    err << "iec104-master: " << f->text() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace relay::master104
