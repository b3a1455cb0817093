// Tests take an opened transport apart in one line: the queue, its clean-up and the error.
#pragma once

#include <memory>
#include <tuple>

#include "mq/mq.h"

namespace relay::mq::testing {

inline std::tuple<std::shared_ptr<MQ>, CleanUp, Error> Split(Result<Opened> opened) {
  if (!opened) return {nullptr, nullptr, opened.error()};
  return {opened->mq, opened->cleanUp, Error{}};
}

}  // namespace relay::mq::testing
