// The open sessions of the service: counted for the connection limit, offered the live changes,
// and closed together on the stop signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "service/link.h"
#include "service/spontaneous.h"

namespace relay::service {

class Client;

class SessionRegistry {
 public:
  // A session that has been made and is about to run; counted as accepted in the metrics.
  void Add(const std::shared_ptr<Client>& session);
  // A session whose I/O has ended (its SessionSettings::onEnd); counted as closed.
  void Remove(Client* session);

  std::size_t Count() const;
  bool Empty() const { return Count() == 0; }

  // Hands `events` to every open session (Client::offerEvents posts them to the session's
  // strand): any thread, never waits for a session.
  void Offer(const std::shared_ptr<const std::vector<Event>>& events) const;

  // Closes every open session on its own executor: each logs "断开服务器连接，程序关闭" and
  // closes its connection. Returns once all have closed, or after `wait`.
  void CloseAll(std::chrono::steady_clock::duration wait) const;

  // The status of every open session, each taken on its own executor, in the order the sessions
  // were made; a session that does not answer within `wait` (its executor busy) is left out.
  std::vector<SessionStatus> Statuses(std::chrono::steady_clock::duration wait) const;

 private:
  std::vector<std::shared_ptr<Client>> open() const;

  mutable std::mutex lock_;  // held for one map operation, never across a call into a session
  std::map<Client*, std::weak_ptr<Client>> sessions_;
};

}  // namespace relay::service
