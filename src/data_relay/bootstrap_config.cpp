/*
 * Builds one checked Config for start-up out of the command line, the environment, the file and
 * the etcd document. LoadConfig sets the order: Init decodes the local sources first, because they
 * say which etcd server and which document to read, and the scan then adds the document to the
 * same reader. A second decode over all layers follows, and the checks and the log identity run
 * last, on the final values. Every step returns its error at once, so a later step can rely on the
 * earlier ones.
 */
#include "data_relay/bootstrap_config.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iostream>

#include "base/format.h"
#include "data_relay/fatal.h"
#include "etcd/scan.h"
#include "logger/logger.h"

namespace relay::data_relay {

namespace {

// Built on first use and kept until the process exits, so the pointer Init hands to BindFlags
// stays valid after Init returns.
config::FlagSet& processFlags() {
  static config::FlagSet flags("relay");
  return flags;
}

}  // namespace

void DeclareFlags(config::FlagSet& flags) {
  flags.String("project", "default", "项目id");
  flags.String("instanceId", "", "服务id");
  flags.String("config", "./etc/", "配置文件");
}

Error Init(const std::vector<std::string>& args, Config& conf, const ConfigSources& src) {
  config::Reader& reader = src.reader ? *src.reader : config::Global();
  config::FlagSet& flags = src.flags ? *src.flags : processFlags();
  std::ostream& err = src.err ? *src.err : std::cerr;

  DeclareFlags(flags);
  RegisterDefaults(reader);
  reader.AutomaticEnv(src.env);
  reader.SetConfigName("config");
  // Parsed before the folder is looked up, since --config may change it. The error goes back
  // without a prefix, so its text starts with the flag message itself.
  if (Error e = flags.Parse(args)) return e;

  const std::string folder = flags.Lookup("config")->value;
  err << LocalTimeText() << " 配置文件路径 " << folder << std::endl;

  reader.AddConfigPath(folder);
  if (Error e = reader.BindFlags(&flags)) return errs::Errorf("读取命令行参数错误: %w", e);
  if (Error e = reader.ReadInConfig()) return errs::Errorf("读取配置错误: %w", e);
  if (Error e = reader.Unmarshal(conf)) return errs::Errorf("配置解析错误: %w", e);
  return {};
}

Error CheckIdentity(const Config& conf) {
  if (conf.Project.empty()) return errs::New("项目id未配置或未传参");
  if (conf.InstanceID.empty()) return errs::New("实例id未配置或未传参");
  if (conf.Service.ID.empty() || conf.Service.Name.empty()) return errs::New("服务id和name不能为空");
  return {};
}

Error CheckQueue(const Config& conf) {
  // Lowers a copy, so "RABBIT" is checked like "rabbit" while the record keeps its own spelling.
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::string type = conf.MQ.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "rabbit") return {};
  // The live-data subscription names both; without them every start would fail later.
  if (conf.MQ.Rabbit.Exchange.empty()) return errs::New("mq.rabbit.exchange未配置");
  if (conf.MQ.Rabbit.Queue.empty()) return errs::New("mq.rabbit.queue未配置");
  return {};
}

void SetLogIdentity(Config& conf) {
  conf.Log.Syslog.ProjectId = conf.Project;
  conf.Log.Syslog.ServiceName = Format("%s-%s-%s", conf.Project, conf.InstanceID, conf.Service.ID);
}

Error LoadConfig(const std::vector<std::string>& args, Config& conf, const ConfigSources& src) {
  config::Reader& reader = src.reader ? *src.reader : config::Global();
  if (Error e = Init(args, conf, src)) return e;
  StartupWait once;
  StartupWait& wait = src.wait ? *src.wait : once;
  if (src.wait) src.wait->Begin(conf.Startup.Timeout);
  Error scanned = wait.Until("etcd", [&](std::chrono::nanoseconds left) {
    return etcd::ScanEtcd(conf.EtcdConfig, BoundedDial(conf.Etcd, left), conf, reader);
  });
  if (scanned) return errs::Errorf("读etcd错误,%w", scanned);
  // The document now sits in its own layer below the local sources, so one decoding of all
  // layers gives every key its ranked value.
  if (Error e = reader.Unmarshal(conf)) return errs::Errorf("配置解析错误,%w", e);
  // Runs after the second decode because the document may be the only source of the instance id or
  // the service's id and name.
  if (Error e = CheckIdentity(conf)) return e;
  if (Error e = CheckQueue(conf)) return e;
  SetLogIdentity(conf);
  return {};
}

void LogStartupConfig(const Config& conf) { logger::Infof("启动配置=%+v", Masked(conf)); }

}  // namespace relay::data_relay
