// Error values: a cheap, immutable, shareable handle to an error, absent on success.
//
// An operation that can fail returns an `Error` (or a `Result<T>`). A wrapping error keeps its
// cause; its text ends with the cause's text. `errors::As<T>` walks the chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace relay {

class Error;

// What every concrete error type implements. Instances are immutable once built.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text, as a user reads it.
  virtual std::string text() const = 0;
  // The wrapped cause, if any.
  virtual Error cause() const;
  // Text plus whatever detail the error recorded (a call stack). Defaults to text().
  virtual std::string verbose() const { return text(); }
};

class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  // Empty when absent.
  std::string text() const { return v_ ? v_->text() : std::string(); }
  std::string verbose() const { return v_ ? v_->verbose() : std::string(); }
  Error cause() const;
  const ErrorValue* get() const { return v_.get(); }
  const std::shared_ptr<const ErrorValue>& ptr() const { return v_; }

  friend bool operator==(const Error& a, const Error& b) { return a.v_ == b.v_; }

 private:
  std::shared_ptr<const ErrorValue> v_;
};

inline Error ErrorValue::cause() const { return {}; }
inline Error Error::cause() const { return v_ ? v_->cause() : Error(); }

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// A plain error with a fixed text and an optional cause.
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text, Error cause = {}) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// An error that records the call stack where it was made; its verbose form prints it.
class StackError : public ErrorValue {
 public:
  explicit StackError(Error inner);
  std::string text() const override { return inner_.text(); }
  Error cause() const override { return inner_; }
  std::string verbose() const override;

 private:
  Error inner_;
  std::string stack_;
};

// A neighbour (a server this process needs) that could not be reached or did not answer in
// time, as opposed to one that answered with a refusal. Start-up waits and tries again after
// such a failure; any other failure is final.
class UnreachableError : public TextError {
 public:
  using TextError::TextError;
};

namespace errs {

inline Error New(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }
// An error whose text is `text` and whose cause is `cause`; the caller puts the cause's
// text into `text` (that is what "%w" in Errorf does).
inline Error Wrapped(std::string text, Error cause) {
  return Error(std::make_shared<TextError>(std::move(text), std::move(cause)));
}
// An UnreachableError with `text` and `cause`.
inline Error Unreachable(std::string text, Error cause = {}) {
  return Error(std::make_shared<UnreachableError>(std::move(text), std::move(cause)));
}

// Records the current call stack beside `e`; an absent `e` stays absent.
Error WithStack(Error e);

// The first error in the chain of `e` whose dynamic type is T, or null.
template <class T>
const T* As(const Error& e) {
  for (Error cur = e; cur; cur = cur.cause()) {
    if (auto* p = dynamic_cast<const T*>(cur.get())) return p;
  }
  return nullptr;
}

// Whether `e` or one of its causes says that a neighbour could not be reached.
inline bool IsUnreachable(const Error& e) { return As<UnreachableError>(e) != nullptr; }

// Whether `target` is `e` or one of its causes.
inline bool Is(const Error& e, const Error& target) {
  for (Error cur = e; cur; cur = cur.cause()) {
    if (cur == target) return true;
  }
  return false;
}

}  // namespace errs
}  // namespace relay
