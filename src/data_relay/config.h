// The instance's configuration record and its built-in defaults.
//
// One process-wide record (`Conf()`), filled during start-up and only read afterwards, without
// locking. Keys are the members' names matched without regard to letter case, nested records
// joined by "." ("dataRelayGrpc.health.retry"); docs/configuration.md lists every key.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "apiclient/config.h"
#include "base/format.h"
#include "config/reader.h"
#include "data_relay/grpc_config.h"
#include "etcd/config.h"
#include "logger/logger.h"
#include "mq/mq.h"
#include "service/station_config.h"

namespace relay::data_relay {

// The service this instance provides.
struct ServiceConfig {
  std::string ID;
  std::string Name;
  RELAY_FIELDS(ID, Name)
};

// The diagnostics endpoint.
struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
  RELAY_FIELDS(Enable, Host, Port)
};

// The metrics endpoint (GET /metrics in the Prometheus text format).
struct MetricsConfig {
  bool Enable = false;
  std::string Host;
  int64_t Port = 0;
  RELAY_FIELDS(Enable, Host, Port)
};

// How long start-up waits for its neighbours (etcd, the broker) to answer before it gives up.
struct StartupConfig {
  std::chrono::nanoseconds Timeout{std::chrono::seconds(120)};
  RELAY_FIELDS(Timeout)
};

struct AppConfig {
  apiclient::Config API;
  RELAY_FIELDS(API)
};

struct Config {
  logger::Config Log;
  std::string InstanceID;  // required
  std::string Project;     // required; "default" when no source gives one
  ServiceConfig Service;   // both members required
  grpc::Config DataRelayGrpc;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  std::string EtcdConfig;  // etcd key of the configuration document
  etcd::Config Etcd;
  AppConfig App;
  mq::Config MQ;
  service::StationConfig IEC104;  // the station's keys and their defaults
  StartupConfig Startup;
  RELAY_FIELDS(Log, InstanceID, Project, Service, DataRelayGrpc, Pprof, Metrics, EtcdConfig, Etcd, App, MQ, IEC104,
               Startup)
};

// The process-wide record.
Config& Conf();

// Host names of the platform's services in its deployment, used by the defaults.
inline constexpr const char* kDataRelayHost = "data-relay";
inline constexpr const char* kEtcdEndpoint = "etcd:2379";
inline constexpr const char* kMQTTHost = "emqx";
inline constexpr const char* kRabbitHost = "rabbitmq";
inline constexpr const char* kKafkaBroker = "kafka:9092";
// The metrics endpoint's address unless configured: loopback only, a port of its own.
inline constexpr const char* kMetricsHost = "127.0.0.1";
inline constexpr int kMetricsPort = 9464;

// Registers the built-in default of every key that has one; those of the station ("iec104.*") are
// the members of a default service::StationConfig.
void RegisterDefaults(config::Reader& reader);

// A copy fit for a log line: etcd.password, mq.mqtt.password, mq.rabbit.password and
// app.api.sk replaced by asterisks (empty ones stay empty, so an unset secret shows as such).
Config Masked(Config c);

}  // namespace relay::data_relay
