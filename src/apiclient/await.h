// Awaiting the platform calls from Asio coroutines without blocking an io thread:
//
//   auto [err, values] = co_await apiclient::AsyncPostLatest(api, ctx, project, query, asio::use_awaitable);
//
// The completion resumes on the handler's associated executor (the coroutine's).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "apiclient/api.h"

namespace relay::apiclient {

namespace awaitdetail {
// Delivers (args...) to `handler` through its associated executor. The handler is kept in a
// shared holder because the API's completions must be copyable and Asio handlers may not be.
template <class Handler, class... Args>
auto completion(Handler&& handler) {
  using H = std::decay_t<Handler>;
  auto work = asio::make_work_guard(asio::get_associated_executor(handler));
  auto held = std::make_shared<std::pair<H, decltype(work)>>(std::forward<Handler>(handler), std::move(work));
  return [held](Args... args) {
    auto ex = held->second.get_executor();
    asio::post(ex, [held, args = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... a) { std::move(held->first)(std::move(a)...); }, std::move(args));
      held->second.reset();
    });
  };
}
}  // namespace awaitdetail

template <class CompletionToken>
auto AsyncPostLatest(API& api, const Context& ctx, const std::string& projectId, std::vector<LatestQuery> query,
                     CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Error, std::vector<entity::LatestData>)>(
      [&api, ctx, projectId](auto handler, std::vector<LatestQuery> q) {
        api.AsyncPostLatest(ctx, projectId, std::move(q),
                            awaitdetail::completion<decltype(handler), Error, std::vector<entity::LatestData>>(
                                std::move(handler)));
      },
      token, std::move(query));
}

template <class CompletionToken>
auto AsyncChangeCommand(API& api, const Context& ctx, const std::string& projectId, const std::string& id,
                        entity::CmdHandlerConfig command, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Error, json::Value)>(
      [&api, ctx, projectId, id](auto handler, entity::CmdHandlerConfig c) {
        api.AsyncChangeCommand(ctx, projectId, id, std::move(c),
                               awaitdetail::completion<decltype(handler), Error, json::Value>(std::move(handler)));
      },
      token, std::move(command));
}

}  // namespace relay::apiclient
