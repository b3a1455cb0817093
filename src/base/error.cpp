/*
 * Captures a call stack as text when an error is wrapped, so that its verbose form can append it
 * later.
 */
#include "base/error.h"

#include <execinfo.h>

#include <cstdlib>

namespace relay {

StackError::StackError(Error inner) : inner_(std::move(inner)) {
  void* frames[32];
  int n = ::backtrace(frames, 32);
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return;
  // Skip this constructor and WithStack.
  for (int i = 2; i < n; ++i) {
    stack_ += "\n\t";
    stack_ += names[i];
  }
  // One malloc block holds the pointer array and its strings, so this single call releases both.
  std::free(names);
}

std::string StackError::verbose() const { return inner_.verbose() + stack_; }

namespace errs {
Error WithStack(Error e) {
  if (!e) return e;
  return Error(std::make_shared<StackError>(std::move(e)));
}
}  // namespace errs

}  // namespace relay
