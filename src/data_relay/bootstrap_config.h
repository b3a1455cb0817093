// Start-up's configuration steps: flags, defaults, environment and file (Init), the etcd
// document (ScanEtcd), the identity checks and the log identity; and the start-up record line.
//
// Sources rank, highest first: a flag given on the command line, an environment variable, the
// configuration file, the etcd document, the built-in defaults, the flags' defaults.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/flags.h"
#include "config/reader.h"
#include "data_relay/config.h"
#include "data_relay/startup_wait.h"

namespace relay::data_relay {

// Where the configuration steps read from and write to; the defaults are the process's own.
struct ConfigSources {
  config::Reader* reader = nullptr;  // null: config::Global()
  config::FlagSet* flags = nullptr;  // null: the process's flag set
  std::ostream* err = nullptr;       // null: standard error
  config::Reader::EnvLookup env;     // empty: the process environment
  // Null: the etcd document is read once. Otherwise LoadConfig begins it with `startup.timeout`
  // once the local sources are read, and reading the document waits for etcd within it.
  StartupWait* wait = nullptr;
};

// Declares "project" (default "default"), "instanceId" (default empty) and "config" (default
// "./etc/") with their help texts on `flags`.
void DeclareFlags(config::FlagSet& flags);

// Reads flags (the arguments after the program name), defaults, environment and the file
// "config" of the configuration folder into `conf`. Writes "<date time> 配置文件路径 <folder>"
// to the error stream. Errors: a config::FlagError for help, unknown flags and missing values;
// "读取命令行参数错误: %w"; "读取配置错误: %w"; "配置解析错误: %w".
Error Init(const std::vector<std::string>& args, Config& conf, const ConfigSources& src = {});

// The identity checks, in order: "项目id未配置或未传参", "实例id未配置或未传参",
// "服务id和name不能为空".
Error CheckIdentity(const Config& conf);
// With mq.type rabbit, mq.rabbit.exchange and mq.rabbit.queue must be set; the error names the
// missing key.
Error CheckQueue(const Config& conf);

// log.syslog.projectId = project; log.syslog.serviceName = "project-instanceId-serviceId".
void SetLogIdentity(Config& conf);

// Init, then the etcd document ("读etcd错误,%w"), the decoding of all sources together
// ("配置解析错误,%w"), the identity checks and the log identity. Every error is fatal to
// start-up (see Fatal in data_relay/fatal.h).
Error LoadConfig(const std::vector<std::string>& args, Config& conf, const ConfigSources& src = {});

// Logs "启动配置=%+v" at info level with the whole record, secrets masked.
void LogStartupConfig(const Config& conf);

}  // namespace relay::data_relay
