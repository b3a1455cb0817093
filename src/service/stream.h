// A master's connection as the session reads and writes it: a plain TCP socket, or TLS over one.
//
// The session's code is the same for both: it calls the members of a socket (async_read_some,
// async_write_some, cancel, close) and Asio's composed reads and writes work on it. A TLS stream
// arrives here with its handshake done.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

namespace relay::service {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

class Stream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket;

  // A closed plain stream bound to `ex`.
  explicit Stream(const executor_type& ex) : tcp_(ex) {}
  // Plain TCP.
  Stream(asio::ip::tcp::socket s) : tcp_(std::move(s)) {}  // NOLINT: a socket is a stream
  // TLS; `tls` must not be null. `context` is what the stream was made with, kept as long as
  // the stream (the station replaces its context when certificates are reloaded).
  explicit Stream(std::unique_ptr<TlsStream> tls, std::shared_ptr<const void> context = nullptr)
      : tcp_(tls->get_executor()), context_(std::move(context)), tls_(std::move(tls)) {}

  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  bool tls() const { return tls_ != nullptr; }
  // The TLS layer; null on plain TCP.
  TlsStream* tlsStream() { return tls_.get(); }
  executor_type get_executor() { return lowest_layer().get_executor(); }
  lowest_layer_type& lowest_layer() { return tls_ ? tls_->next_layer() : tcp_; }
  const lowest_layer_type& lowest_layer() const { return tls_ ? tls_->next_layer() : tcp_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return initiate(buffers, std::forward<Token>(token),
                    [](auto& s, const auto& b, auto handler) { s.async_read_some(b, std::move(handler)); });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return initiate(buffers, std::forward<Token>(token),
                    [](auto& s, const auto& b, auto handler) { s.async_write_some(b, std::move(handler)); });
  }

  // Pending reads and writes end with operation_aborted (a TLS record half read or written
  // leaves the stream unusable, which is how the session treats any cancelled I/O).
  void cancel(asio::error_code& ec) { lowest_layer().cancel(ec); }
  // Closes the connection without a TLS close_notify: the session ends on errors and deadlines,
  // where the peer is not waiting for one.
  void close(asio::error_code& ec) { lowest_layer().close(ec); }
  bool is_open() const { return lowest_layer().is_open(); }

  template <class Option>
  void set_option(const Option& option, asio::error_code& ec) {
    lowest_layer().set_option(option, ec);
  }
  asio::ip::tcp::endpoint remote_endpoint(asio::error_code& ec) const { return lowest_layer().remote_endpoint(ec); }

 private:
  // Starts `op` on whichever stream carries the connection.
  template <class Buffers, class Token, class Op>
  auto initiate(const Buffers& buffers, Token&& token, Op op) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this, op](auto handler, const Buffers& b) {
          if (tls_) {
            op(*tls_, b, std::move(handler));
          } else {
            op(tcp_, b, std::move(handler));
          }
        },
        token, buffers);
  }

  asio::ip::tcp::socket tcp_;            // the connection when plain; unused (closed) under TLS
  std::shared_ptr<const void> context_;  // goes after the TLS stream made with it
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace relay::service
