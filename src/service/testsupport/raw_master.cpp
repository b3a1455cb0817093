/*
 * Plays the master's side of an IEC 104 link in tests: it opens a loopback TCP connection,
 * optionally wraps it in TLS, and moves raw octets. A constructor leaves the link ready or throws.
 * From then on, outgoing octets pass through send and transmit, incoming ones through receive,
 * which hides whether TLS is on, and readExact, which adds the deadline. Above these, readFrame
 * cuts the stream into frames and startDataTransfer checks a station's opening answers octet for
 * octet. The free functions and Frame::Parse build and decode frames without touching a
 * connection.
 */
#include "service/testsupport/raw_master.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace relay::service::testsupport {

// Tokens are split at white space and read as base 16. One that does not start as a number makes
// stoul throw; a value above FF keeps its low octet.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

std::string HexOf(const Bytes& b) {
  std::string s;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

// Owns both OpenSSL handles. Either may still be null when set-up stopped halfway, so the
// destructor tests each.
struct RawMaster::Tls {
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
};

namespace {
std::string tlsError(const std::string& what) {
  std::string reason;
  // Empties the thread's error queue to the end, keeping the first entry that has a text, so that
  // a later failure does not report an old reason.
  while (const unsigned long e = ERR_get_error()) {
    if (reason.empty() && ERR_reason_error_string(e)) reason = ERR_reason_error_string(e);
  }
  return what + (reason.empty() ? "" : ": " + reason);
}
}  // namespace

RawMaster::RawMaster(uint16_t port, std::chrono::milliseconds wait, int receiveBuffer) : wait_(wait) {
  connectTcp(port, receiveBuffer);
}

RawMaster::RawMaster(uint16_t port, const std::string& from, std::chrono::milliseconds wait) : wait_(wait) {
  connectTcp(port, 0, from);
}

RawMaster::RawMaster(uint16_t port, const TlsClientOptions& tls, std::chrono::milliseconds wait) : wait_(wait) {
  // OpenSSL writes with write(2), without MSG_NOSIGNAL: a station that closed the connection
  // must fail the write, not end the test process.
  static const bool ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  connectTcp(port, 0);
  tls_ = std::make_unique<Tls>();
  // A constructor that throws does not run ~RawMaster, so the socket must be closed here. The text
  // is built first, while the error queue still holds the reason.
  auto failed = [this](const std::string& what) {
    const std::string text = tlsError(what);
    close();
    return std::runtime_error(text);
  };
  tls_->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls_->ctx) throw failed("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
  // Without a CA the context keeps OpenSSL's client default, which does not check the station's
  // certificate.
  if (!tls.ca.empty()) {
    if (SSL_CTX_load_verify_locations(tls_->ctx, tls.ca.c_str(), nullptr) != 1) throw failed("CA " + tls.ca);
    SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, nullptr);
  }
  if (!tls.cert.empty() && SSL_CTX_use_certificate_chain_file(tls_->ctx, tls.cert.c_str()) != 1) {
    throw failed("certificate " + tls.cert);
  }
  if (!tls.key.empty() && SSL_CTX_use_PrivateKey_file(tls_->ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw failed("key " + tls.key);
  }
  tls_->ssl = SSL_new(tls_->ctx);
  if (!tls_->ssl || SSL_set_fd(tls_->ssl, fd_) != 1) throw failed("SSL_new");
  // Blocking calls bounded by the wait: a station that never answers the handshake fails it.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The socket time-outs bound each blocking read or write, not the handshake as a whole. A wait
  // of 1500 ms was set as 1 s and 500,000 µs.
  if (SSL_connect(tls_->ssl) != 1) {
    const long verify = SSL_get_verify_result(tls_->ssl);
    if (verify != X509_V_OK) {
      // The verification text already gives the cause; with the queue empty, failed() appends no
      // second reason.
      ERR_clear_error();
      throw failed(std::string("TLS handshake failed: ") + X509_verify_cert_error_string(verify));
    }
    throw failed("TLS handshake failed");
  }
  // Reads wait in poll from here on; a short timeout only ends a read that finds half a record.
  tv = timeval{0, 100'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void RawMaster::connectTcp(uint16_t port, int receiveBuffer, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Must come before connect, because TCP settles its window scaling in the opening SYN.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!from.empty()) {
    sockaddr_in local{};
    // The port stays 0, so the kernel picks a free one on the given address.
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const int e = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("bind to " + from + " failed: " + std::strerror(e));
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Kept before close, which may overwrite errno.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(e));
  }
  // Sends small frames at once instead of letting Nagle's algorithm hold them back.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

long RawMaster::receive(uint8_t* p, std::size_t n) {
  if (!tls_) return ::recv(fd_, p, n, 0);
  const int k = SSL_read(tls_->ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
  if (k > 0) return k;
  const int e = SSL_get_error(tls_->ssl, k);
  // SSL_get_error consults the thread's error queue, so leftovers would distort the verdict on the
  // next call.
  ERR_clear_error();
  // Happens when a record is incomplete or carried no application data. EAGAIN sends readExact and
  // closedWithin round their loops again.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
    return -1;
  }
  // The peer's close_notify becomes the 0 that recv gives at end of stream; other failures are
  // reported as a reset.
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  errno = ECONNRESET;
  return -1;
}

long RawMaster::transmit(const uint8_t* p, std::size_t n) {
  if (!tls_) return ::send(fd_, p, n, MSG_NOSIGNAL);
  const int k = SSL_write(tls_->ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
  if (k > 0) return k;
  ERR_clear_error();
  errno = EPIPE;
  return -1;
}

Bytes Asdu(uint8_t type, uint8_t vsq, uint8_t cause, uint16_t common, const Bytes& objects, uint8_t originator) {
  // The common address goes low octet first: 0x0102 is written as 02 01.
  Bytes a{type, vsq, cause, originator, static_cast<uint8_t>(common & 0xFF), static_cast<uint8_t>(common >> 8)};
  a.insert(a.end(), objects.begin(), objects.end());
  return a;
}

Bytes EndOfInitialisation(uint16_t ns, uint16_t nr, uint16_t common, uint8_t coi) {
  // The three zeros are the object address. With ns, nr and coi 0 and common 1 the frame is 68 0E
  // 00 00 00 00 46 01 04 00 01 00 00 00 00 00.
  return RawMaster::IFrame(ns, nr, Asdu(70, 0x01, 4, common, {0, 0, 0, coi}));
}

// Defined here because unique_ptr needs the complete Tls to delete it.
RawMaster::~RawMaster() { close(); }

std::string RawMaster::peerCommonName() const {
  if (!tls_ || !tls_->ssl) return "";
  X509* cert = SSL_get1_peer_certificate(tls_->ssl);
  if (!cert) return "";
  // Zeroed so that a certificate without a common name yields "". Names longer than 255 octets are
  // cut.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

void RawMaster::close() {
  // SSL goes before the descriptor it uses; SSL_free neither closes that descriptor nor sends
  // close_notify. Setting fd_ to -1 makes a second close do nothing.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawMaster::send(const Bytes& octets) {
  // One write may take part of the octets, so the rest is offered again. After a throw, some may
  // already have left.
  std::size_t done = 0;
  while (done < octets.size()) {
    const long n = transmit(octets.data() + done, octets.size() - done);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

// One deadline covers all n octets, however many pieces they arrive in. Returns false at end of
// stream or on a reset, even if some octets were already read, and throws on time-out.
bool RawMaster::readExact(uint8_t* p, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out waiting for a frame");
    // Octets TLS has decrypted already are not seen by poll.
    if (!tls_ || SSL_pending(tls_->ssl) == 0) {
      pollfd pfd{fd_, POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      // A poll that timed out or failed goes back to the deadline check, which throws once no time
      // is left.
      if (r <= 0) continue;
    }
    const long k = receive(p + got, n - got);
    if (k < 0 && errno == EAGAIN) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

Bytes RawMaster::readFrame() {
  uint8_t head[2];
  if (!readExact(head, 2)) throw std::runtime_error("connection closed");
  Bytes f{head[0], head[1]};
  // The length octet limits a frame to 257 octets. Head and body are read with a full wait each,
  // so a slow frame can take twice wait_. The start octet is not checked.
  f.resize(2 + head[1]);
  if (head[1] && !readExact(f.data() + 2, head[1])) throw std::runtime_error("connection closed inside a frame");
  return f;
}

std::vector<Bytes> RawMaster::readFrames(std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(readFrame());
  return out;
}

uint16_t RawMaster::startDataTransfer(const std::vector<uint16_t>& commons, uint8_t coi, uint16_t ns, uint16_t nr) {
  auto expect = [this](const Bytes& want, const std::string& what) {
    const Bytes got = readFrame();
    if (got != want) {
      throw std::runtime_error(what + ": expected " + HexOf(want) + ", read " + HexOf(got));
    }
  };
  send(Hex("68 04 07 00 00 00"));
  expect(Hex("68 04 0B 00 00 00"), "STARTDT con");
  for (const uint16_t common : commons) {
    expect(EndOfInitialisation(ns, nr, common, coi),
           "end of initialisation of common address " + std::to_string(common));
    // Sequence numbers have 15 bits: 32767 is followed by 0.
    ns = static_cast<uint16_t>((ns + 1) & 0x7FFF);
  }
  return ns;
}

bool RawMaster::closedWithin(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (!tls_ || SSL_pending(tls_->ssl) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      // Clamped to 0 because a negative time-out would make poll wait forever. A close that is
      // already pending is still noticed at the deadline.
      const int r = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    // An octet read here is lost: after a false caused by data, readFrame would start in the
    // middle of a frame.
    uint8_t b;
    const long k = receive(&b, 1);
    // A TLS record without application data (a session ticket, say) is not an answer.
    if (k < 0 && errno == EAGAIN) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;
    }
    return k <= 0;
  }
}

// Numbers are shifted left by one, leaving the low bit clear as the mark of an I-frame: ns 300
// becomes 58 02. The length counts four control octets plus the data unit, so asdu must not exceed
// 251 octets, and ns and nr must stay below 32768.
Bytes RawMaster::IFrame(uint16_t ns, uint16_t nr, const Bytes& asdu) {
  Bytes f;
  f.reserve(6 + asdu.size());
  for (uint8_t b :
       {uint8_t{0x68}, static_cast<uint8_t>(4 + asdu.size()), static_cast<uint8_t>((ns << 1) & 0xFF),
        static_cast<uint8_t>(ns >> 7), static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)}) {
    f.push_back(b);
  }
  for (uint8_t b : asdu) f.push_back(b);  // one by one: g++ 12 -O3 misreads a range insert here
  return f;
}

Frame Frame::Parse(const Bytes& f) {
  Frame r;
  // Too short for the control field: the result has none of the three kinds set.
  if (f.size() < 6) return r;
  r.length = f[1];
  const uint8_t c1 = f[2];
  if ((c1 & 1) == 0) {
    r.isI = true;
    // Undoes the shift in IFrame: 58 02 gives (2 << 7) | 44 = 300.
    r.ns = static_cast<uint16_t>((f[3] << 7) | (f[2] >> 1));
    r.nr = static_cast<uint16_t>((f[5] << 7) | (f[4] >> 1));
  } else if ((c1 & 3) == 1) {
    // Low bits 01 mark an S-frame, which carries just N(R); 11 marks a U-frame, such as 07 for
    // STARTDT act.
    r.isS = true;
    r.nr = static_cast<uint16_t>((f[5] << 7) | (f[4] >> 1));
  } else {
    r.isU = true;
  }
  // Six octets of frame head plus six of data unit head; anything shorter leaves the data unit
  // fields at 0.
  if (f.size() >= 12) {
    r.type = f[6];
    r.vsq = f[7];
    // The originator lands in the high octet: cause 6 from originator 5 reads 0x0506. Mask with
    // 0x3F to compare the cause alone.
    r.cause = static_cast<uint16_t>(f[8] | (f[9] << 8));
    r.common = static_cast<uint16_t>(f[10] | (f[11] << 8));
    r.objects.assign(f.begin() + 12, f.end());
  }
  return r;
}

}  // namespace relay::service::testsupport
