// Reads the instance's configuration document from etcd into the configuration (ScanEtcd).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "config/reader.h"
#include "etcd/config.h"

namespace relay::etcd {

// Opens its own client with `etcdCfg`, reads the document under the prefix `etcdKey`, merges it
// into `reader`'s document layer and lets `decode` read the result; closes what it opened
// whatever the outcome. Errors: "etcd连接为空", "读配置,etcd连接创建错误: %w",
// "读etcd配置错误: %w", "load etcd配置错误: %w", "解析etcd配置到map错误: %w", and with the
// reader's name in front "合并etcd配置错误: %w" and "解析etcd配置到结构体错误: %w".
Error ScanEtcdWith(const std::string& etcdKey, const Config& etcdCfg, config::Reader& reader,
                   const std::function<Error(const config::Reader&)>& decode);

// ScanEtcd decoding every setting of `reader` into the record `conf`.
template <class T>
Error ScanEtcd(const std::string& etcdKey, const Config& etcdCfg, T& conf, config::Reader& reader = config::Global()) {
  return ScanEtcdWith(etcdKey, etcdCfg, reader, [&conf](const config::Reader& r) { return r.Unmarshal(conf); });
}

}  // namespace relay::etcd
