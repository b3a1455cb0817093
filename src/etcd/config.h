// Settings of an etcd client (configuration key "etcd").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"

namespace relay::etcd {

struct Config {
  // host:port of each member (an "http://" in front is accepted).
  std::vector<std::string> Endpoints;
  // Seconds that opening a client may wait for a connection; 0 or less waits without bound.
  int64_t DialTimeout = 0;
  // The client authenticates when both Username and Password are set.
  std::string Username;
  std::string Password;
  // How often the client refreshes its endpoints from the member list; 0 switches it off.
  std::chrono::nanoseconds AutoSyncInterval{0};
  RELAY_FIELDS(Endpoints, DialTimeout, Username, Password, AutoSyncInterval)
};

// A copy fit for a log line: the password replaced by asterisks (an empty one stays empty).
inline Config Masked(Config c) {
  if (!c.Password.empty()) c.Password = "******";
  return c;
}

}  // namespace relay::etcd
