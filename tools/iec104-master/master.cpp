/*
 * Runs a list of steps against a station over one connection, or over a started one and a standby,
 * in TCP or TLS. Run opens the connections, starts data transfer and hands each step to runStep; a
 * failure below it is thrown as Stop and becomes Run's result. Steps send through sendI or sendRaw
 * and then wait in next, which reads octets, cuts frames in takeFrame and passes them to handle.
 * There the numbering, acknowledgements, U-format answers and printing are done before a step sees
 * the frame. active_ picks the started connection, and step_ is the name that failures and output
 * carry, so it must be set before a step starts.
 */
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
  // Rounding down would turn the last fraction of a millisecond into a wait of 0 and make the
  // caller's loop spin until the deadline. The 60 s cap keeps the value within int; next computes
  // the wait anew each time round.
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
  // Gives for example "step clock: no confirmation within 5s [68 ...]"; without a frame the
  // brackets are left out.
  std::string s = fmt::format("step {}: {}", step, reason);
  if (!frame.empty()) s += fmt::format(" [{}]", hexOf(frame));
  return s;
}

Master::Master(Options opts, std::ostream& out) : opts_(std::move(opts)), out_(out) {
  conns_[0].label = 'A';
  conns_[0].host = opts_.host;
  conns_[0].port = opts_.port;
  conns_[1].label = 'B';
  // An option left empty, or 0 for the port, falls back to the first connection's target, so a
  // standby may go to the same address. Both slots get label and target even when the second is
  // never opened.
  conns_[1].host = opts_.standbyHost.empty() ? opts_.host : opts_.standbyHost;
  conns_[1].port = opts_.standbyPort == 0 ? opts_.port : opts_.standbyPort;
}

Master::~Master() {
  for (Connection& c : conns_) closeConnection(c);
}

// Releases what the slot holds and puts a new Connection in its place, so sequence numbers,
// buffer, flags and TLS state start over. Label, host and port survive, which lets cut open the
// same slot again. Null handles and a negative descriptor are skipped, so half-opened connections
// can be passed too.
void Master::closeConnection(Connection& c) {
  if (c.tls) SSL_free(c.tls);
  if (c.tlsCtx) SSL_CTX_free(c.tlsCtx);
  if (c.fd >= 0) ::close(c.fd);
  Connection fresh;
  fresh.label = c.label;
  fresh.host = std::move(c.host);
  fresh.port = c.port;
  c = std::move(fresh);
}

Master::Connection* Master::standby() {
  // With active_ 0 this is slot 1, and the reverse. The result is null without --standby and also
  // while cut has the other slot closed, so callers must ask anew and not keep the pointer.
  Connection& other = conns_[1 - active_];
  return opts_.standby && other.open() ? &other : nullptr;
}

// A timeout of 5 s gives a test frame after 5 s of silence, one of 60 s gives it after 20 s.
Master::Clock::duration Master::keepAliveAfter() const { return std::min<Clock::duration>(opts_.timeout, 20s); }

std::optional<Failure> Master::Run() {
  std::optional<Failure> result;
  try {
    open(conns_[0], true);
    // Both connections are up before the first STARTDT, and only the active one is started; the
    // standby stays connected without data transfer.
    if (opts_.standby) open(conns_[1], true);
    step_ = "startdt";
    startDataTransfer();
    for (const Step& s : opts_.steps) {
      step_ = s.name();
      runStep(s);
      // A step may leave I-frames received but not yet acknowledged, on either connection.
      // Settling them here keeps the counts from growing from step to step.
      acknowledgePending();
    }
    if (opts_.strict) {
      step_ = "stopdt";
      stopDataTransfer();
    }
  } catch (const Stop& stop) {
    // Nothing is resumed after a Stop: remaining steps and STOPDT are skipped, but output is still
    // flushed and both connections closed below.
    result = stop.failure;
  }
  out_.flush();
  for (Connection& c : conns_) closeConnection(c);
  return result;
}

// `stepsOfItsOwn` is false when cut reopens a connection: a failure then keeps the name of the
// running step instead of "connect" or "tls".
void Master::open(Connection& c, bool stepsOfItsOwn) {
  if (stepsOfItsOwn) step_ = "connect";
  connect(c);
  if (!opts_.tlsCa.empty()) {
    if (stepsOfItsOwn) step_ = "tls";
    startTls(c);
  }
  if (opts_.standby) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    uint16_t localPort = 0;
    // The port sits in a different structure for IPv6 and IPv4 and is in network byte order in
    // both. If the address cannot be read, port 0 is printed and the run goes on.
    if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      localPort = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }
    printLink(c, fmt::format("connected to {}:{} from local port {}", c.host, c.port, localPort));
  }
}

// Tries the resolved addresses in turn until one connects. The sockets are non-blocking, so poll
// can bound the wait, and one deadline covers all addresses together. They stay non-blocking
// afterwards, which the reading, sending and handshake code relies on.
void Master::connect(Connection& c) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(c.port);
  if (int rc = ::getaddrinfo(c.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    failOn(c, fmt::format("cannot resolve {}: {}", c.host, gai_strerror(rc)), {});
  }
  // Keeps the reason of the latest address that failed; the final error text shows this one.
  std::string lastError = "no address";
  const auto deadline = Clock::now() + opts_.timeout;
  for (addrinfo* a = res; a != nullptr && c.fd < 0; a = a->ai_next) {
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
      // A writable socket means that the attempt has ended, not that it succeeded; SO_ERROR tells
      // which.
      if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) {
        rc = 0;
      } else {
        // poll returning 0 is the timeout and leaves errno untouched, so it is set here for the
        // shared error path below.
        errno = rc == 0 ? ETIMEDOUT : (soErr != 0 ? soErr : errno);
        rc = -1;
      }
    }
    if (rc != 0) {
      // Taken before close, which may change errno.
      lastError = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Frames are a few octets long; without this option the kernel may hold one back until earlier
    // data is acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.fd = fd;
  }
  ::freeaddrinfo(res);
  // The address list is freed before this line because failOn throws.
  if (c.fd < 0) failOn(c, fmt::format("cannot connect to {}:{}: {}", c.host, c.port, lastError), {});
  c.lastActivity = Clock::now();
}

namespace {
// OpenSSL's reason for the last failure; empties its error queue.
std::string openSslReason() {
  std::string reason;
  // Reads the queue to its end but keeps the first reason. SSL_get_error looks at this queue as
  // well, so an entry left behind could make a later call look failed.
  while (const unsigned long e = ERR_get_error()) {
    if (reason.empty() && ERR_reason_error_string(e)) reason = ERR_reason_error_string(e);
  }
  return reason;
}
}  // namespace

void Master::startTls(Connection& c) {
  // OpenSSL writes with write(2), without MSG_NOSIGNAL: a station that closed the connection
  // must fail the write, not end the program.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  // failOn throws, so the code after a failWith can rely on success. What was allocated up to then
  // hangs on the connection and is freed by closeConnection.
  auto failWith = [this, &c](const std::string& what) { failOn(c, what + ": " + openSslReason(), {}); };
  c.tlsCtx = SSL_CTX_new(TLS_client_method());
  if (!c.tlsCtx) failWith("TLS");
  SSL_CTX_set_min_proto_version(c.tlsCtx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(c.tlsCtx, opts_.tlsCa.c_str(), nullptr) != 1) {
    failWith(fmt::format("cannot load --tls-ca {}", opts_.tlsCa));
  }
  // With this setting the handshake fails unless the station's certificate chains to the --tls-ca
  // file; the system's own certificates are not loaded.
  SSL_CTX_set_verify(c.tlsCtx, SSL_VERIFY_PEER, nullptr);
  // A client certificate is optional; when one is given, the key is read from --tls-key as PEM.
  if (!opts_.tlsCert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(c.tlsCtx, opts_.tlsCert.c_str()) != 1) {
      failWith(fmt::format("cannot load --tls-cert {}", opts_.tlsCert));
    }
    if (SSL_CTX_use_PrivateKey_file(c.tlsCtx, opts_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      failWith(fmt::format("cannot load --tls-key {}", opts_.tlsKey));
    }
  }
  c.tls = SSL_new(c.tlsCtx);
  if (!c.tls || SSL_set_fd(c.tls, c.fd) != 1) failWith("TLS");
  // The certificate must name what was connected to: an address as an IP entry, a name as a
  // DNS entry (also sent as the server name).
  in6_addr scratch{};
  const bool isAddress =
      ::inet_pton(AF_INET, c.host.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, c.host.c_str(), &scratch) == 1;
  if (isAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.tls), c.host.c_str());
  } else {
    SSL_set1_host(c.tls, c.host.c_str());
    SSL_set_tlsext_host_name(c.tls, c.host.c_str());
  }
  const auto deadline = Clock::now() + opts_.timeout;
  while (true) {
    // On a non-blocking socket the handshake takes several calls. OpenSSL says which direction it
    // waits for, poll waits for that one, and the same call is repeated.
    const int rc = SSL_connect(c.tls);
    if (rc == 1) break;
    const int e = SSL_get_error(c.tls, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      pollfd p{c.fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      const int r = ::poll(&p, 1, pollWait(deadline));
      if (r == 0) failOn(c, fmt::format("no TLS handshake within {}", secondsText(opts_.timeout)), {});
      continue;
    }
    // The verification result comes first because it names the certificate problem itself, where
    // the error queue gives a more general reason.
    const long verify = SSL_get_verify_result(c.tls);
    std::string reason = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openSslReason();
    if (reason.empty()) reason = "connection closed by the station";
    failOn(c, "TLS handshake failed: " + reason, {});
  }
  c.lastActivity = Clock::now();
}

// Keeps recv's convention with and without TLS: a positive count, 0 for the end of the stream, or
// -1 with errno. errno is cleared before the TLS call so that tlsOutcome can tell a silent close
// from a system error, and the size is capped because SSL_read takes an int.
long Master::receive(Connection& c, uint8_t* p, std::size_t n) {
  if (!c.tls) return ::recv(c.fd, p, n, 0);
  errno = 0;
  return tlsOutcome(c, SSL_read(c.tls, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20))));
}

long Master::transmit(Connection& c, const uint8_t* p, std::size_t n) {
  if (!c.tls) return ::send(c.fd, p, n, MSG_NOSIGNAL);
  errno = 0;
  // After a "try again" OpenSSL expects the same data to be offered again; sendRaw does so, since
  // its offset has not moved.
  return tlsOutcome(c, SSL_write(c.tls, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20))));
}

long Master::tlsOutcome(Connection& c, int k) {
  if (k > 0) return k;
  // Must run before openSslReason, which empties the queue that SSL_get_error examines.
  const int e = SSL_get_error(c.tls, k);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // A TLS record that is not complete, or cannot be written yet, looks to callers like a plain
    // socket with nothing to do, so fill and sendRaw need no TLS branch.
    errno = EAGAIN;
    return -1;
  }
  c.tlsError = openSslReason();
  // A close without close_notify is how most stations end a connection: an end of stream.
  if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && c.tlsError.empty() && errno == 0)) {
    c.tlsError = "connection closed by the station";
    return 0;
  }
  if (c.tlsError.empty()) c.tlsError = std::strerror(errno);
  return -1;
}

std::string Master::ioError(const Connection& c) const {
  // For TLS the saved text is preferred, because errno may be 0 when the failure lies in the
  // protocol.
  return c.tls && !c.tlsError.empty() ? c.tlsError : std::strerror(errno);
}

void Master::runStep(const Step& s) {
  using K = Step::Kind;
  switch (s.kind) {
    case K::GI: interrogation(+iec104::TypeId::C_IC_NA_1, interrogationAsdu(opts_.ca)); return;
    case K::CI: interrogation(+iec104::TypeId::C_CI_NA_1, counterInterrogationAsdu(opts_.ca)); return;
    case K::Clock:
      // Clock synchronisation uses address 0, and confirmedCommand does not compare the address
      // for this type.
      confirmedCommand("clock", clockSyncAsdu(opts_.ca, std::chrono::system_clock::now()), +iec104::TypeId::C_CS_NA_1,
                       0, +iec104::Cot::ActivationCon);
      return;
    case K::Select:
      confirmedCommand("select", commandOf(kDouble, s, true, +iec104::Cot::Activation), commandType(kDouble), s.ioa,
                       +iec104::Cot::ActivationCon);
      return;
    case K::Execute: executedCommand("execute", kDouble, s); return;
    case K::Cancel:
      // A cancel repeats the select, with the select bit set, under cause 8 and is answered with
      // cause 9 instead of 7.
      confirmedCommand("cancel", commandOf(kDouble, s, true, +iec104::Cot::Deactivation), commandType(kDouble), s.ioa,
                       +iec104::Cot::DeactivationCon);
      return;
    case K::Command:
      // The two halves get their own names so that a failure tells whether select or execute was
      // refused.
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
      // The plain type is chosen here; commandType and commandOf turn it into the time-tagged type
      // where that option is set.
      const uint8_t plain = s.kind == K::Single           ? +iec104::TypeId::C_SC_NA_1
                            : s.kind == K::RegulatingStep ? +iec104::TypeId::C_RC_NA_1
                            : s.kind == K::SetNormalised  ? +iec104::TypeId::C_SE_NA_1
                            : s.kind == K::SetScaled      ? +iec104::TypeId::C_SE_NB_1
                            : s.kind == K::SetFloat       ? +iec104::TypeId::C_SE_NC_1
                                                          : +iec104::TypeId::C_BO_NA_1;
      // The bitstring's element has no select bit, so with --select it is still executed directly.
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
    case K::Switch: switchOver(); return;
    case K::Cut: cut(); return;
  }
}

// Sends the request and waits for the confirmation and then the termination. The points in between
// need no care here: handle has printed them before next returns.
void Master::interrogation(uint8_t type, const Bytes& asdu) {
  sendI(asdu);
  bool confirmed = false;
  auto deadline = Clock::now() + opts_.timeout;
  while (true) {
    auto in = next(deadline);
    if (!in) {
      fail(fmt::format("no activation {} within {}", confirmed ? "termination" : "confirmation",
                       secondsText(opts_.timeout)),
           active().lastSent);
    }
    if (!in->isI()) continue;
    // The time limit applies to the gap between I-frames, not to the whole answer, so a large
    // station may take longer than the timeout in total. S- and U-frames do not extend it.
    deadline = Clock::now() + opts_.timeout;
    if (in->apdu.ASDU.TypeID != type) continue;
    const uint8_t cause = in->apdu.ASDU.Cause & iec104::kCotMask;
    if (opts_.strict) checkQualifierEcho(asdu, *in);
    if (cause == +iec104::Cot::ActivationCon && !confirmed) {
      confirmed = true;
    } else if (cause == +iec104::Cot::ActivationTerm && confirmed) {
      return;
    } else if (cause == +iec104::Cot::ActivationTerm) {
      // The order is enforced: a termination that comes first ends the run here, and a second
      // confirmation ends it in the branch below.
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
  // The qualifier is at index 9 of the ASDU and at 2 + 4 + 9 = 15 of the frame, which makes it the
  // last of the 16 octets of an interrogation frame.
  const std::size_t at = 2 + 4 + kQualifier;  // start, length, control field
  if (request.size() <= kQualifier) return;
  if (in.raw.size() <= at) fail("confirmation without its qualifier", in.raw);
  if (in.raw[at] != request[kQualifier]) {
    fail(fmt::format("qualifier {:#04x} echoed as {:#04x}", request[kQualifier], in.raw[at]), in.raw);
  }
}

void Master::startDataTransfer() {
  Connection& c = active();
  sendRaw(c, encodeU(iec104::startDtAct));
  // handle accepts a STARTDT con only in this state. It is set before the next read, so the answer
  // cannot be missed.
  c.transfer = Transfer::Starting;
  const auto deadline = Clock::now() + opts_.timeout;
  while (c.transfer != Transfer::Started) {
    // next returns for any frame of the active connection, so the loop tests the state that handle
    // changed, not the frame itself.
    if (!next(deadline)) {
      fail(fmt::format("no STARTDT con within {}", secondsText(opts_.timeout)), encodeU(iec104::startDtAct));
    }
  }
  printLink(c, "STARTDT con, data transfer started");
}

void Master::stopDataTransfer() {
  Connection& c = active();
  sendRaw(c, encodeU(iec104::stopDtAct));
  c.transfer = Transfer::Stopping;
  const auto deadline = Clock::now() + opts_.timeout;
  while (c.transfer != Transfer::Stopped) {
    auto in = next(deadline);
    if (!in) fail(fmt::format("no STOPDT con within {}", secondsText(opts_.timeout)), encodeU(iec104::stopDtAct));
    // The station confirms once everything it sent is acknowledged: acknowledge what comes.
    if (in->isI()) acknowledgePending();
  }
  printLink(c, "STOPDT con, data transfer stopped");
}

void Master::switchOver() {
  // Checked before anything is sent, so without a standby the active connection is not stopped
  // first.
  if (!standby()) fail("no standby connection to switch to", {});
  stopDataTransfer();
  // The stopped connection stays open and becomes the standby, with its sequence numbers kept for
  // a later switch back.
  active_ = 1 - active_;
  startDataTransfer();
}

void Master::cut() {
  if (!standby()) fail("no standby connection to switch to", {});
  // A reference to the slot, not to the socket: closeConnection refills the slot in place, so it
  // can be printed and opened again below.
  Connection& lost = active();
  // Without STOPDT and without reading what is in flight: the station finds the connection gone,
  // as after a broken line, and must send again on the standby what this one did not acknowledge.
  closeConnection(lost);
  printLink(lost, "closed without STOPDT");
  active_ = 1 - active_;
  startDataTransfer();
  // The closed one comes back as the new standby: a new connection, its numbering from 0.
  open(lost, false);
}

uint8_t Master::commandType(uint8_t plain) const {
  // The time-tagged types lie at a fixed distance above the plain ones: the double command 46
  // becomes 59.
  return opts_.time ? static_cast<uint8_t>(plain + kTaggedOffset) : plain;
}

Bytes Master::commandOf(uint8_t plain, const Step& s, bool select, uint8_t cause) const {
  const Bytes element = commandElement(plain, select, s.on, s.value);
  // Read for each command built, so a select and the execute after it carry their own times.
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

// Sends `asdu` and returns the first matching answer. Unlike an interrogation, the deadline is
// fixed: other traffic from the station does not extend it. A negative answer never gets here,
// because handle ends the run on it.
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
           active().lastSent);
    }
    // Data and answers to other commands may arrive in between; handle has dealt with them
    // already.
    if (!in->isI() || in->apdu.ASDU.TypeID != type) continue;
    Confirmation c = confirmationOf(in->apdu, in->raw, step);
    // The termination of an earlier execute that this run did not wait for.
    if (!termination && c.cause == +iec104::Cot::ActivationTerm) continue;
    if (c.cause != expectedCause) fail(fmt::format("unexpected answer with {}", causeText(c.cause)), in->raw);
    if (type != +iec104::TypeId::C_CS_NA_1 && c.ioa != ioa) {
      fail(fmt::format("{} for address {} instead of {}", termination ? "termination" : "confirmation", c.ioa, ioa),
           in->raw);
    }
    // Printed after cause and address have been checked, so a mismatched answer shows up in the
    // failure text instead.
    print(c);
    return c;
  }
}

void Master::testFrame() {
  Connection& c = active();
  sendRaw(c, encodeU(iec104::testFrAct));
  // handle clears this flag when TESTFR con arrives; frames of other kinds just send the loop
  // round again.
  c.testPending = true;
  c.testDeadline = Clock::now() + opts_.timeout;
  while (c.testPending) {
    if (!next(c.testDeadline)) {
      fail(fmt::format("no TESTFR con within {}", secondsText(opts_.timeout)), encodeU(iec104::testFrAct));
    }
  }
}

// Waits for `d` while received frames are still printed, acknowledged and answered. Test frames of
// its own are sent on the active connection when `keepAlive` is set.
void Master::idle(Clock::duration d, bool keepAlive) {
  acknowledgePending();
  const auto end = Clock::now() + d;
  const auto ackAfter = std::min<Clock::duration>(opts_.timeout, 1s);
  Connection& a = active();
  while (true) {
    // The wait ends at whichever comes first: the end of the step, the answer due to a test, the
    // next test or a late acknowledgement. With a 15 s timeout, I-frames still unacknowledged are
    // confirmed 1 s after the last one came in.
    auto deadline = end;
    if (a.testPending) deadline = std::min(deadline, a.testDeadline);
    if (keepAlive && !a.testPending) deadline = std::min(deadline, a.lastActivity + keepAliveAfter());
    for (const Connection& c : conns_) {
      if (c.open() && c.unacked > 0) deadline = std::min(deadline, c.lastReceived + ackAfter);
    }
    // A station that never falls silent still meets the end of the step.
    next(deadline);
    const auto now = Clock::now();
    // Stands before the end of the step, so an overdue answer fails even if both fall together. A
    // test whose answer is not due yet stays pending and is checked by the next watch or sleep.
    if (a.testPending && now >= a.testDeadline) {
      fail(fmt::format("no TESTFR con within {}", secondsText(opts_.timeout)), encodeU(iec104::testFrAct));
    }
    if (now >= end) break;
    for (Connection& c : conns_) {
      if (c.open() && c.unacked > 0 && now >= c.lastReceived + ackAfter) sendS(c);
    }
    if (keepAlive && !a.testPending && now >= a.lastActivity + keepAliveAfter()) {
      sendRaw(a, encodeU(iec104::testFrAct));
      a.testPending = true;
      a.testDeadline = now + opts_.timeout;
    }
  }
}

// Returns the next frame of the active connection, or nothing once the deadline has passed. Frames
// of the standby go through handle as well but are not returned, so a step never takes one for its
// answer.
std::optional<Master::Incoming> Master::next(Clock::time_point deadline) {
  // Frame the buffered octets; read more until one whole frame of the started connection is in
  // or the deadline passes.
  while (true) {
    Connection& a = active();
    // Stands before the time check, so a frame that is already buffered is returned even when the
    // deadline has passed.
    if (auto in = takeFrame(a)) return in;
    Connection* s = standby();
    auto wake = deadline;
    if (s) {
      while (takeFrame(*s)) {
      }
      superviseStandby(*s);
      // The standby's test times may come before the caller's deadline, so a poll that times out
      // does not by itself mean that the caller's time is up.
      wake = std::min(wake, s->testPending ? s->testDeadline : s->lastActivity + keepAliveAfter());
    }
    // Octets TLS has decrypted already are not seen by poll.
    const bool pendingA = a.tls && SSL_pending(a.tls) > 0;
    const bool pendingS = s && s->tls && SSL_pending(s->tls) > 0;
    pollfd p[2] = {{a.fd, POLLIN, 0}, {s ? s->fd : -1, POLLIN, 0}};
    // With decrypted octets waiting, poll only looks and does not wait; they would otherwise lie
    // there until new data reached the socket.
    const int rc = ::poll(p, s ? 2 : 1, pendingA || pendingS ? 0 : pollWait(wake));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) fail(fmt::format("poll: {}", std::strerror(errno)), {});
    if (rc == 0 && !pendingA && !pendingS) {
      if (Clock::now() >= deadline) return std::nullopt;
      continue;
    }
    // Hang-up and error bits count too: the read in fill then reports the reason.
    if (pendingA || p[0].revents != 0) fill(a);
    if (s && (pendingS || p[1].revents != 0)) fill(*s);
  }
}

std::optional<Master::Incoming> Master::takeFrame(Connection& c) {
  // The start octet is the only mark between frames, so once the stream is out of step it cannot
  // be cut any further.
  if (!c.in.empty() && c.in[0] != 0x68) failOn(c, "frame without start octet 68", c.in);
  // The length octet counts what follows it: 68 04 needs 2 + 4 = 6 octets in the buffer. Until
  // then the part stays there for the next read.
  if (c.in.size() < 2 || c.in.size() < 2u + c.in[1]) return std::nullopt;
  Incoming in;
  in.raw.assign(c.in.begin(), c.in.begin() + 2 + c.in[1]);
  c.in.erase(c.in.begin(), c.in.begin() + 2 + c.in[1]);
  if (Error err = in.apdu.parseAPDU(std::span<const uint8_t>(in.raw).subspan(2), iec104::Sender::Station)) {
    failOn(c, fmt::format("undecodable frame: {}", err.text()), in.raw);
  }
  c.lastActivity = Clock::now();
  // Runs before the frame is handed on, so numbering and state are current when a step looks at
  // it, and a protocol error throws before the step can accept it.
  handle(c, in);
  return in;
}

void Master::fill(Connection& c) {
  uint8_t buf[4096];
  // One read may bring several frames or a piece of one; takeFrame does the cutting. Octets beyond
  // the buffer wait for the next round of next.
  const long n = receive(c, buf, sizeof buf);
  // A wake-up without usable data, such as part of a TLS record, is no failure.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // A partial frame is what the station left behind; otherwise name what was awaited.
    std::string why = n == 0 ? "connection closed by the station" : fmt::format("connection lost: {}", ioError(c));
    failOn(c, c.in.empty() ? why + "; last frame sent" : why + " within a frame", c.in.empty() ? c.lastSent : c.in);
  }
  c.in.insert(c.in.end(), buf, buf + n);
}

// Applies one frame to the state of the connection it came on. I-frames are checked, counted,
// printed and acknowledged; S-frames move the acknowledgement; U-frames answer tests and change
// the transfer state.
void Master::handle(Connection& c, const Incoming& in) {
  if (const auto* i = std::get_if<iec104::IFrame>(&in.apdu.CtrFrame)) {
    // Data flows from STARTDT con until STOPDT con; the frames the station still had to send when
    // STOPDT act came are allowed before its confirmation.
    if (opts_.strict && (c.transfer == Transfer::Stopped || c.transfer == Transfer::Starting)) {
      failOn(c, c.wasStarted ? "I-frame after STOPDT con" : "I-frame before STARTDT con", in.raw);
    }
    const auto ns = static_cast<uint16_t>(i->Send);
    // received is the number expected next, which is also the N(R) sent back. A gap or a repeat
    // ends the run; after 32767 comes 0.
    if (ns != c.received) {
      failOn(c, fmt::format("sequence error: N(S) {} where {} was expected", ns, c.received), in.raw);
    }
    checkAck(c, static_cast<uint16_t>(i->Recv), in.raw);
    c.received = (c.received + 1) & kSeqMask;
    ++c.unacked;
    c.lastReceived = Clock::now();
    // Counted with this frame and before the acknowledgement below, so exactly k outstanding
    // frames are still allowed.
    if (opts_.strict && c.unacked > opts_.k) {
      failOn(c, fmt::format("more than k = {} I-frames without acknowledgement", opts_.k), in.raw);
    }

    // The low octet holds the cause and its flags; 0x47 splits into the negative bit and cause 7.
    const uint8_t causeOctet = in.apdu.ASDU.Cause & 0xFF;
    const uint8_t cause = causeOctet & iec104::kCotMask;
    const uint8_t type = in.apdu.ASDU.TypeID;
    const bool command = (type >= +iec104::TypeId::C_SC_NA_1 && type <= +iec104::TypeId::C_BO_NA_1) ||
                         (type >= +iec104::TypeId::C_SC_TA_1 && type <= +iec104::TypeId::C_BO_TA_1) ||
                         type == +iec104::TypeId::C_IC_NA_1 || type == +iec104::TypeId::C_CI_NA_1 ||
                         type == +iec104::TypeId::C_CS_NA_1;
    if (causeOctet & iec104::kCotNegative) {
      // Printed before the run ends, so a reader of the output sees the refusal as a confirmation
      // too, not just as an error text.
      if (command) print(confirmationOf(in.apdu, in.raw, step_));
      failOn(c, fmt::format("negative confirmation ({})", causeText(cause)), in.raw);
    }
    if (cause >= 44 && cause <= 47) failOn(c, fmt::format("station answered {}", causeText(cause)), in.raw);
    for (Point& p : pointsOf(in.apdu, in.raw, step_)) {
      if (opts_.standby) p.link = std::string(1, c.label);
      print(p);
    }
    // Once per frame: a reader of a pipe or file sees the points as they arrive.
    out_.flush();
    // Acknowledges after w I-frames at the latest. Smaller counts are left to the next I-frame
    // sent, to idle or to acknowledgePending.
    if (c.unacked >= opts_.w) sendS(c);
  } else if (const auto* s = std::get_if<iec104::SFrame>(&in.apdu.CtrFrame)) {
    checkAck(c, static_cast<uint16_t>(s->Recv), in.raw);
  } else if (const auto* u = std::get_if<iec104::UFrame>(&in.apdu.CtrFrame)) {
    // Answered on whichever connection it came and in any transfer state, so the standby is kept
    // alive as well.
    if (u->cmd == iec104::testFrAct) sendRaw(c, encodeU(iec104::testFrCon));
    if (u->cmd == iec104::testFrCon) c.testPending = false;
    // A confirmation that was not asked for changes nothing.
    if (u->cmd == iec104::startDtCon && c.transfer == Transfer::Starting) {
      c.transfer = Transfer::Started;
      c.wasStarted = true;
    }
    if (u->cmd == iec104::stopDtCon && c.transfer == Transfer::Stopping) c.transfer = Transfer::Stopped;
  }
}

// The standby carries no data, so a test frame after a silent interval is what shows that it still
// answers. One that stays silent ends the whole run, even if the active connection works.
void Master::superviseStandby(Connection& c) {
  const auto now = Clock::now();
  if (c.testPending && now >= c.testDeadline) {
    failOn(c, fmt::format("no TESTFR con within {}", secondsText(opts_.timeout)), encodeU(iec104::testFrAct));
  }
  if (!c.testPending && now >= c.lastActivity + keepAliveAfter()) {
    sendRaw(c, encodeU(iec104::testFrAct));
    c.testPending = true;
    c.testDeadline = now + opts_.timeout;
  }
}

void Master::checkAck(Connection& c, uint16_t nr, const Bytes& raw) {
  // N(R) may move forward from the last acknowledgement up to what was sent, never beyond.
  const uint16_t outstanding = (c.sent - c.acked) & kSeqMask;
  // The mask makes distances work across the wrap. With acked 32766 and sent 3, five frames are
  // outstanding: N(R) 1 advances by 3 and passes, N(R) 4 would advance by 6 and fails. A number
  // behind acked becomes a very large advance and fails too.
  const uint16_t advance = (nr - c.acked) & kSeqMask;
  if (advance > outstanding) {
    failOn(c, fmt::format("sequence error: N(R) {} acknowledges I-frames never sent ({} sent)", nr, c.sent), raw);
  }
  c.acked = nr;
}

void Master::sendI(const Bytes& asdu) {
  Connection& c = active();
  const auto deadline = Clock::now() + opts_.timeout;
  // At most k I-frames may be unacknowledged. The answers that free a place are handled inside
  // next, which moves acked.
  while (((c.sent - c.acked) & kSeqMask) >= opts_.k) {
    if (!next(deadline)) {
      fail(fmt::format("{} I-frames unacknowledged for {}", opts_.k, secondsText(opts_.timeout)), c.lastSent);
    }
  }
  // Encoded after the wait, because frames read there change received; an earlier encoding would
  // carry an old N(R).
  const Bytes f = encodeI(c.sent, c.received, asdu);
  sendRaw(c, f);
  c.sent = (c.sent + 1) & kSeqMask;
  c.unacked = 0;  // an I-frame carries N(R) too
}

void Master::sendS(Connection& c) {
  sendRaw(c, encodeS(c.received));
  c.unacked = 0;
}

void Master::acknowledgePending() {
  // Covers both connections, since the one switched away from can still owe an acknowledgement.
  for (Connection& c : conns_) {
    if (c.open() && c.unacked > 0) sendS(c);
  }
}

void Master::sendRaw(Connection& c, const Bytes& frame) {
  // Stored before sending, so that timeouts and a lost connection can show what the station was
  // last asked.
  c.lastSent = frame;
  std::size_t off = 0;
  while (off < frame.size()) {
    const long n = transmit(c, frame.data() + off, frame.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{c.fd, POLLOUT, 0};
      // A full send buffer is waited for; each wait has the full timeout again, so it limits a
      // standstill and not the whole transmission.
      if (::poll(&p, 1, pollWait(Clock::now() + opts_.timeout)) <= 0) failOn(c, "cannot send", frame);
      continue;
    }
    if (n <= 0) failOn(c, fmt::format("cannot send: {}", ioError(c)), frame);
    off += static_cast<std::size_t>(n);
  }
  // Sending counts as activity like receiving, so the keep-alive interval starts anew in both
  // directions.
  c.lastActivity = Clock::now();
}

void Master::failOn(const Connection& c, std::string reason, Bytes frame) {
  if (opts_.standby) reason = fmt::format("[{}] {}", c.label, reason);
  // The only way a step fails: it throws and does not return, which is why callers use their
  // results afterwards without a check.
  throw Stop{Failure{step_, std::move(reason), std::move(frame)}};
}

void Master::fail(std::string reason, Bytes frame) { failOn(active(), std::move(reason), std::move(frame)); }

void Master::print(const Point& p) {
  // Kept in addition to the output. The JSON form is one object per line, without a flush here
  // because handle flushes once per frame.
  points_.push_back(p);
  if (opts_.json) {
    out_ << json::Marshal(p).value_or("{}") << '\n';
    return;
  }
  // With --standby a column in front names the connection: "[A]  ".
  const std::string link = opts_.standby ? fmt::format("{:<5}", "[" + p.link + "]") : "";
  if (!headerPrinted_) {
    out_ << fmt::format("{}{:>8}  {:<10} {:<24} {}\n", opts_.standby ? "link " : "", "address", "type", "value",
                        "quality");
    headerPrinted_ = true;
  }
  std::string value = fmt::format("{}", p.value);
  // A normalised 16384 prints as "16384 (raw 0.5)".
  if (p.raw) value += fmt::format(" (raw {})", *p.raw);
  std::string quality = qualityText(p.typeId, p.quality);
  // Spontaneous and cyclic data say so, with the time they carry; answers to interrogations print
  // as before.
  if (p.cause == +iec104::Cot::Spontaneous) quality += "  spontaneous";
  if (p.cause == +iec104::Cot::Periodic) quality += "  cyclic";
  if (p.time) quality += "  " + *p.time;
  out_ << fmt::format("{}{:>8}  {:<10} {:<24} {}\n", link, p.ioa, p.type, value, quality);
}

void Master::print(const Confirmation& c) {
  confirmations_.push_back(c);
  if (opts_.json) {
    out_ << json::Marshal(c).value_or("{}") << std::endl;
    return;
  }
  std::string what = c.type;
  // The command octet is spelled out for the double command in its plain and time-tagged forms:
  // 0x82 reads "select on", 0x01 "execute off".
  if (c.type == typeName(+iec104::TypeId::C_DC_NA_1) || c.type == typeName(+iec104::TypeId::C_DC_TA_1)) {
    what += fmt::format(" IOA {} {} {}", c.ioa, (c.dco & 0x80) ? "select" : "execute",
                        (c.dco & 0x03) == 2   ? "on"
                        : (c.dco & 0x03) == 1 ? "off"
                                              : fmt::format("state {}", c.dco & 0x03));
  }
  // The negative bit is tested first, because a refusal carries the same cause code as the
  // confirmation it replaces.
  const char* verdict = c.negative                                 ? "rejected (negative confirmation)"
                        : c.cause == +iec104::Cot::ActivationTerm  ? "terminated"
                        : c.cause == +iec104::Cot::DeactivationCon ? "cancel confirmed"
                                                                   : "confirmed";
  out_ << fmt::format("{}: {} {} by common address {}, cause {}", c.step, what, verdict, c.ca, c.cause) << std::endl;
}

void Master::printLink(const Connection& c, const std::string& event) {
  // Without --standby these events are neither printed nor recorded, so the output of a single
  // connection has no such lines.
  if (!opts_.standby) return;
  LinkEvent e{step_, std::string(1, c.label), event};
  if (opts_.json) {
    out_ << json::Marshal(e).value_or("{}") << std::endl;
  } else {
    out_ << fmt::format("{}: [{}] {}", e.step, e.link, e.event) << std::endl;
  }
  linkEvents_.push_back(std::move(e));
}

// Exit codes: 2 for a command line that cannot be parsed, before any connection is made; 1 for a
// run that failed; 0 when all steps went through.
int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto opts = ParseCommandLine(args);
  if (!opts) {
    err << "iec104-master: " << opts.error() << '\n' << Usage();
    return 2;
  }
  Master m(std::move(*opts), out);
  if (auto f = m.Run()) {
    // Brings the results out ahead of the error line when both streams end in the same place.
    out.flush();
    err << "iec104-master: " << f->text() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace relay::master104
