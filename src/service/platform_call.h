// Runs a blocking call on a thread pool and resumes the awaiting coroutine on its own executor,
// so that a slow platform never holds up an io thread.
#pragma once

#include <utility>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"

namespace relay::service {

// `call` runs on `pool` and returns an Error; references it captures must outlive the await
// (locals of the awaiting coroutine do).
template <class F>
asio::awaitable<Error> awaitBlocking(asio::thread_pool& pool, F call) {
  auto initiate = [&pool, call = std::move(call)](auto handler) mutable {
    asio::post(pool, [call = std::move(call), handler = std::move(handler)]() mutable {
      Error err = call();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), err = std::move(err)]() mutable { std::move(handler)(err); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Error)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

}  // namespace relay::service
