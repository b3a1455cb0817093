/*
 * Holds the process-wide Config, registers the built-in values that rank below file, environment
 * and document, and makes the masked copy used for logging. Init calls RegisterDefaults before it
 * reads any source, and LogStartupConfig passes the record through Masked.
 */
#include "data_relay/config.h"

namespace relay::data_relay {

// Created on first use; every caller gets the same object, so a change through one reference is
// seen through all.
Config& Conf() {
  static Config conf;
  return conf;
}

void RegisterDefaults(config::Reader& r) {
  r.SetDefault("log.level", 4);
  r.SetDefault("log.format", "json");
  r.SetDefault("log.output", "stdout");
  r.SetDefault("log.async", true);
  r.SetDefault("log.frames", true);

  r.SetDefault("dataRelayGrpc.host", kDataRelayHost);
  r.SetDefault("dataRelayGrpc.port", 9232);
  // Durations are registered as text with a unit and go through the same decoding as values from a
  // file.
  r.SetDefault("dataRelayGrpc.health.requestTime", "10s");
  r.SetDefault("dataRelayGrpc.health.retry", 3);
  r.SetDefault("dataRelayGrpc.waitTime", "5s");
  r.SetDefault("dataRelayGrpc.timeout", "600s");
  r.SetDefault("dataRelayGrpc.limit", 100);

  r.SetDefault("startup.timeout", "120s");

  r.SetDefault("metrics.enable", false);
  r.SetDefault("metrics.host", kMetricsHost);
  r.SetDefault("metrics.port", kMetricsPort);

  r.SetDefault("etcdConfig", "/norvex/config/dev.json");
  r.SetDefault("etcd.endpoints", config::Json::array({kEtcdEndpoint}));
  r.SetDefault("etcd.username", "root");
  r.SetDefault("etcd.dialTimeout", 60);

  r.SetDefault("mq.type", "mqtt");
  r.SetDefault("mq.timeout", "60s");
  r.SetDefault("mq.mqtt.host", kMQTTHost);
  r.SetDefault("mq.mqtt.port", 1883);
  r.SetDefault("mq.mqtt.username", "admin");
  r.SetDefault("mq.mqtt.keepAlive", 60);
  r.SetDefault("mq.mqtt.connectTimeout", 20);
  r.SetDefault("mq.mqtt.protocolVersion", 4);
  r.SetDefault("mq.rabbit.host", kRabbitHost);
  r.SetDefault("mq.rabbit.port", 5672);
  r.SetDefault("mq.rabbit.username", "admin");
  r.SetDefault("mq.kafka.brokers", config::Json::array({kKafkaBroker}));

  // Encodes a default-built StationConfig, so the station's defaults are kept in that struct and
  // not repeated here.
  r.SetDefault("iec104", config::Encode(service::StationConfig{}));
}

// Works on its own copy, so the caller's secrets stay intact. An empty MQTT or Rabbit password
// stays empty, which lets the log show that none was set.
Config Masked(Config c) {
  c.Etcd = etcd::Masked(std::move(c.Etcd));
  if (!c.MQ.MQTT.Password.empty()) c.MQ.MQTT.Password = "******";
  if (!c.MQ.Rabbit.Password.empty()) c.MQ.Rabbit.Password = "******";
  c.App.API = apiclient::Masked(std::move(c.App.API));
  return c;
}

}  // namespace relay::data_relay
