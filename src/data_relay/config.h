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

// TLS of the IEC 104 listener; on when Cert is set.
struct IEC104TLSConfig {
  std::string Cert;               // PEM certificate of the station
  std::string Key;                // its PEM private key, readable by the owner only
  std::string CA;                 // PEM authorities of the masters' certificates
  bool RequireClientCert = true;  // a master without a certificate is refused
  RELAY_FIELDS(Cert, Key, CA, RequireClientCert)
};

// The IEC 104 station: where it listens, how many masters it serves and which ones, and how
// long a double command waits for the platform.
struct IEC104Config {
  std::string Listen;                // bind address; empty binds every interface
  int64_t MaxConnections = 10000;    // sessions open at once
  std::vector<std::string> Allow;    // addresses or CIDR ranges; empty allows every master
  // The longest a double command waits for the platform; kept below a master's t1 (15 s) so
  // that the master always gets its confirmation, negative when the platform did not answer.
  std::chrono::nanoseconds CommandTimeout{std::chrono::seconds(10)};
  // "compatible" (every octet as masters of this station know it) or "standard" (the link layer
  // and qualifiers as the standard has them); a service document's "profile" wins.
  std::string Profile = "compatible";
  // Standard profile: windows and timers of the link layer.
  int64_t K = 12;
  int64_t W = 8;
  std::chrono::nanoseconds T1{std::chrono::seconds(15)};
  std::chrono::nanoseconds T2{std::chrono::seconds(10)};
  std::chrono::nanoseconds T3{std::chrono::seconds(20)};
  // Standard profile: events kept per session while it cannot send, and their time tags
  // ("none" or "cp56").
  int64_t EventBuffer = 10000;
  std::string TimeTags = "cp56";
  IEC104TLSConfig TLS;
  RELAY_FIELDS(Listen, MaxConnections, Allow, CommandTimeout, Profile, K, W, T1, T2, T3, EventBuffer, TimeTags, TLS)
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
  IEC104Config IEC104;
  RELAY_FIELDS(Log, InstanceID, Project, Service, DataRelayGrpc, Pprof, Metrics, EtcdConfig, Etcd, App, MQ, IEC104)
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

// Registers the built-in default of every key that has one.
void RegisterDefaults(config::Reader& reader);

// A copy fit for a log line: etcd.password, mq.mqtt.password, mq.rabbit.password and
// app.api.sk replaced by asterisks (empty ones stay empty, so an unset secret shows as such).
Config Masked(Config c);

}  // namespace relay::data_relay
