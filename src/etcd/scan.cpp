/*
 * Loads the etcd document into a configuration reader through a client opened for this one call.
 * The order is fixed: fetch and decode the whole document, merge it into the reader, then run the
 * decode callback on the merged settings. A failure up to the merge step leaves the reader as it
 * was, whereas a failing callback does not undo the merge.
 */
#include "etcd/scan.h"

#include "base/format.h"
#include "etcd/client.h"
#include "etcd/document.h"
#include "logger/logger.h"

namespace relay::etcd {

Error ScanEtcdWith(const std::string& etcdKey, const Config& etcdCfg, config::Reader& reader,
                   const std::function<Error(const config::Reader&)>& decode) {
  if (etcdCfg.Endpoints.empty()) return errs::New("etcd连接为空");
  auto client = NewConn(etcdCfg);
  if (!client) return errs::Errorf("读配置,etcd连接创建错误: %w", client.error());
  struct CloseClient {
    std::shared_ptr<Client>& c;
    ~CloseClient() {
      if (Error e = c->Close()) {
        logger::Default().ErrorContext(logger::NewErrorContext(Context(), e), "读配置,关闭etcd连接错误");
      }
    }
  } closeClient{*client};

  auto source = Source::New(*client, etcdKey, true);
  if (!source) return errs::Errorf("读etcd配置错误: %w", source.error());
  // Declared after the client's guard, so it runs first and the watches end while the client is
  // still open. Close errors are just logged and leave the returned result unchanged.
  struct CloseSource {
    std::unique_ptr<Source>& s;
    ~CloseSource() {
      if (Error e = s->Close()) {
        logger::Default().InfoContext(logger::NewErrorContext(Context(), e), "关闭etcd配置源错误");
      }
    }
  } closeSource{*source};

  auto kvs = (*source)->Load(Context());
  if (!kvs) return errs::Errorf("load etcd配置错误: %w", kvs.error());
  auto doc = BuildDocument(*kvs);
  if (!doc) return errs::Errorf("load etcd配置错误: %w", doc.error());
  if (!doc->is_object()) {
    return errs::Errorf("解析etcd配置到map错误: %w", errs::New(Format("the document is a %s", doc->type_name())));
  }
  if (Error e = reader.MergeDocument(*doc)) return errs::Errorf("%s合并etcd配置错误: %w", reader.Name(), e);
  if (Error e = decode(reader)) return errs::Errorf("%s解析etcd配置到结构体错误: %w", reader.Name(), e);
  return {};
}

}  // namespace relay::etcd
