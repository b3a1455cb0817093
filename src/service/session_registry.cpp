/*
 * Holds sessions by weak reference, so being listed here keeps none of them alive. The bulk
 * operations work on strong pointers that open() copies out under the lock, and call into sessions
 * after releasing it, so a session can reach Remove meanwhile. CloseAll and Statuses post to each
 * session's executor and block on futures.
 */
#include "service/session_registry.h"

#include <algorithm>
#include <future>

#include <asio/post.hpp>

#include "metrics/metrics.h"
#include "service/client.h"

namespace relay::service {

void SessionRegistry::Add(const std::shared_ptr<Client>& session) {
  {
    std::lock_guard g(lock_);
    sessions_[session.get()] = session;
  }
  metrics::SessionAccepted();
}

void SessionRegistry::Remove(Client* session) {
  metrics::SessionClosed();
  std::lock_guard g(lock_);
  sessions_.erase(session);
}

std::size_t SessionRegistry::Count() const {
  std::lock_guard g(lock_);
  return sessions_.size();
}

std::vector<std::shared_ptr<Client>> SessionRegistry::open() const {
  std::vector<std::shared_ptr<Client>> out;
  std::lock_guard g(lock_);
  out.reserve(sessions_.size());
  for (const auto& [raw, weak] : sessions_) {
    // Null once the last owner has let go, even if the entry is still listed; such a session is
    // skipped.
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

void SessionRegistry::Offer(const std::shared_ptr<const std::vector<Event>>& events) const {
  for (const auto& c : open()) c->offerEvents(events);
}

void SessionRegistry::CloseAll(std::chrono::steady_clock::duration wait) const {
  std::vector<std::future<void>> closed;
  for (auto& c : open()) {
    // Shared with the handler, which may still run after the wait has timed out and this function
    // has returned.
    auto p = std::make_shared<std::promise<void>>();
    closed.push_back(p->get_future());
    asio::post(c->executor(), [c, p] {
      c->close();
      p->set_value();
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (auto& f : closed) f.wait_until(deadline);
}

std::vector<SessionStatus> SessionRegistry::Statuses(std::chrono::steady_clock::duration wait) const {
  std::vector<std::future<SessionStatus>> taken;
  for (auto& c : open()) {
    auto p = std::make_shared<std::promise<SessionStatus>>();
    taken.push_back(p->get_future());
    asio::post(c->executor(), [c, p] { p->set_value(c->status()); });
  }
  // One deadline for all: with a `wait` of 2 s, ten silent sessions cost 2 s together, not 20.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<SessionStatus> out;
  out.reserve(taken.size());
  for (auto& f : taken) {
    if (f.wait_until(deadline) != std::future_status::ready) continue;
    try {
      out.push_back(f.get());
    } catch (const std::future_error&) {  // the io threads stopped before the session answered
    }
  }
  // The map runs in pointer order, which says nothing of age; the address settles equal times.
  std::sort(out.begin(), out.end(), [](const SessionStatus& a, const SessionStatus& b) {
    return a.connectedSince != b.connectedSince ? a.connectedSince < b.connectedSince : a.address < b.address;
  });
  return out;
}

}  // namespace relay::service
