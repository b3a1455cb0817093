#include "service/testsupport/raw_master.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace relay::service::testsupport {

Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

std::string HexOf(const Bytes& b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
    s += buf;
  }
  return s;
}

RawMaster::RawMaster(uint16_t port, std::chrono::milliseconds wait, int receiveBuffer) : wait_(wait) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(e));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawMaster::~RawMaster() { close(); }

void RawMaster::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawMaster::send(const Bytes& octets) {
  std::size_t done = 0;
  while (done < octets.size()) {
    const ssize_t n = ::send(fd_, octets.data() + done, octets.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

bool RawMaster::readExact(uint8_t* p, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out waiting for a frame");
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t k = ::recv(fd_, p + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

Bytes RawMaster::readFrame() {
  uint8_t head[2];
  if (!readExact(head, 2)) throw std::runtime_error("connection closed");
  Bytes f{head[0], head[1]};
  f.resize(2 + head[1]);
  if (head[1] && !readExact(f.data() + 2, head[1])) throw std::runtime_error("connection closed inside a frame");
  return f;
}

std::vector<Bytes> RawMaster::readFrames(std::size_t n) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(readFrame());
  return out;
}

bool RawMaster::closedWithin(std::chrono::milliseconds bound) {
  pollfd pfd{fd_, POLLIN, 0};
  const int r = ::poll(&pfd, 1, static_cast<int>(bound.count()));
  if (r <= 0) return false;
  uint8_t b;
  const ssize_t k = ::recv(fd_, &b, 1, 0);
  return k <= 0;
}

Bytes RawMaster::IFrame(uint16_t ns, uint16_t nr, const Bytes& asdu) {
  Bytes f;
  f.reserve(6 + asdu.size());
  for (uint8_t b : {uint8_t{0x68}, static_cast<uint8_t>(4 + asdu.size()), static_cast<uint8_t>((ns << 1) & 0xFF),
                    static_cast<uint8_t>(ns >> 7), static_cast<uint8_t>((nr << 1) & 0xFF), static_cast<uint8_t>(nr >> 7)}) {
    f.push_back(b);
  }
  for (uint8_t b : asdu) f.push_back(b);  // one by one: g++ 12 -O3 misreads a range insert here
  return f;
}

Frame Frame::Parse(const Bytes& f) {
  Frame r;
  if (f.size() < 6) return r;
  r.length = f[1];
  const uint8_t c1 = f[2];
  if ((c1 & 1) == 0) {
    r.isI = true;
    r.ns = static_cast<uint16_t>((f[3] << 7) | (f[2] >> 1));
    r.nr = static_cast<uint16_t>((f[5] << 7) | (f[4] >> 1));
  } else if ((c1 & 3) == 1) {
    r.isS = true;
    r.nr = static_cast<uint16_t>((f[5] << 7) | (f[4] >> 1));
  } else {
    r.isU = true;
  }
  if (f.size() >= 12) {
    r.type = f[6];
    r.vsq = f[7];
    r.cause = static_cast<uint16_t>(f[8] | (f[9] << 8));
    r.common = static_cast<uint16_t>(f[10] | (f[11] << 8));
    r.objects.assign(f.begin() + 12, f.end());
  }
  return r;
}

}  // namespace relay::service::testsupport
