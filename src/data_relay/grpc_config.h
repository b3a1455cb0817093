// Settings of the link to the platform's data relay service (configuration key "dataRelayGrpc").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/format.h"

namespace relay::data_relay::grpc {

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{std::chrono::seconds(10)};  // deadline of one health call
  int64_t Retry = 3;                                               // retries of a failed health call
  RELAY_FIELDS(RequestTime, Retry)
};

struct Config {
  std::string Host;
  int64_t Port = 9232;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{std::chrono::seconds(5)};   // every pause of the link
  std::chrono::nanoseconds Timeout{std::chrono::seconds(600)};  // dial deadline, request handler deadline
  int64_t Limit = 100;                                          // largest message, MiB
  RELAY_FIELDS(Host, Port, Health, WaitTime, Timeout, Limit)
};

}  // namespace relay::data_relay::grpc
