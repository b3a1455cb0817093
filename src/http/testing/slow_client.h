// For tests of the bounded HTTP server: a client that connects and then holds its connection
// without ever completing a request head.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace relay::http::testing {

// Sends nothing at all, or (trickle) the start of a head and then one more octet now and then,
// each well inside any per-read time-out. It stops when the server closes the connection, or
// after a minute.
class SlowClient {
 public:
  SlowClient(int port, bool trickle, const std::string& path = "/") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    if (trickle) {
      const std::string start = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      ::send(fd_, start.data(), start.size(), MSG_NOSIGNAL);
    }
    thread_ = std::thread([this, trickle] { hold(trickle); });
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;
  ~SlowClient() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Waits until the client has stopped; whether the server closed its connection.
  bool ClosedByServer() {
    if (thread_.joinable()) thread_.join();
    return closed_;
  }

 private:
  void hold(bool trickle) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) == 1) {
        char buf[512];
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) {
          closed_ = true;
          return;
        }
        continue;  // an error answer; the close follows
      }
      if (trickle && ::send(fd_, "a", 1, MSG_NOSIGNAL) != 1) {
        closed_ = true;
        return;
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace relay::http::testing
