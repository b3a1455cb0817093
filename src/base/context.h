// Call context: travels down every call chain with an optional deadline, a cancellation signal
// and named values.
//
// A Context is an immutable handle, cheap to copy (one shared pointer) and safe to use from any
// thread. Derived contexts add a deadline, a cancellation or a value; a cancelled or expired
// parent cancels all its cancellable descendants. `WithoutCancel` keeps the values and drops the
// parent's cancellation and deadline.
//
// Values live under typed keys: an empty struct per key, so no two components collide. A plain
// text key (`WithValue("queue", ...)`) serves settings that callers name by text.
#pragma once

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace relay {

namespace ctxdetail {
struct Node;
struct CancelState;
template <class Key>
struct KeyTag {
  static constexpr char id = 0;
};
}  // namespace ctxdetail

// Returned by Err() once a context is done.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A registration made with Context::OnCancel; dropping it unregisters the callback.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<ctxdetail::CancelState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<ctxdetail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Whether the context has been cancelled or its deadline has passed.
  bool Done() const;
  // Absent while not done; ErrCanceled or ErrDeadlineExceeded (or a parent's) afterwards.
  Error Err() const;
  // Blocks until the context is done or `bound` has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds bound) const;
  // Calls `fn` once when the context is done (at once, on this thread, if it already is).
  // The callback runs on the cancelling thread; keep it short and non-blocking.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Value under a typed key, or null when absent or stored with another type.
  template <class Key, class V>
  const V* Value() const {
    return std::any_cast<V>(find(&ctxdetail::KeyTag<Key>::id, {}));
  }
  // Value under a text key, or null when absent or of another type.
  template <class V>
  const V* Value(std::string_view name) const {
    return std::any_cast<V>(find(nullptr, name));
  }

  template <class Key, class V>
  Context WithValue(V value) const {
    return withAny(&ctxdetail::KeyTag<Key>::id, {}, std::any(std::move(value)));
  }
  template <class V>
  Context WithValue(std::string name, V value) const {
    return withAny(nullptr, std::move(name), std::any(std::move(value)));
  }

 private:
  friend struct ctxdetail::Node;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);

  explicit Context(std::shared_ptr<const ctxdetail::Node> n) : node_(std::move(n)) {}
  const std::any* find(const void* tag, std::string_view name) const;
  Context withAny(const void* tag, std::string name, std::any value) const;
  const ctxdetail::CancelState* state() const;

  std::shared_ptr<const ctxdetail::Node> node_;
};

// A child that is cancelled by the returned function (idempotent) or with its parent.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child that is cancelled at `deadline` (or at the parent's, if earlier), by the returned
// function, or with its parent.
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
inline std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}
// Keeps the parent's values; never cancelled by the parent, no deadline.
Context WithoutCancel(const Context& parent);

// Values that several modules read from a call context.

// Outgoing gRPC metadata of a call (key, value), lower-case keys.
struct OutgoingMetadataKey {};
using Metadata = std::vector<std::pair<std::string, std::string>>;
// Appends metadata pairs to those the context already carries.
Context AppendOutgoingMetadata(const Context& ctx, const Metadata& pairs);
inline const Metadata* OutgoingMetadata(const Context& ctx) { return ctx.Value<OutgoingMetadataKey, Metadata>(); }

// The tracing span a context belongs to.
struct SpanContext {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
};
struct SpanContextKey {};
inline Context WithSpanContext(const Context& ctx, const SpanContext& s) { return ctx.WithValue<SpanContextKey>(s); }
inline const SpanContext* SpanContextOf(const Context& ctx) { return ctx.Value<SpanContextKey, SpanContext>(); }

}  // namespace relay
