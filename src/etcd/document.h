// The configuration document kept in etcd: every key under a prefix, decoded by its extension
// and merged in ascending key order into one tree, with references between values resolved.
//
// A key's format is the text after the last "." of its last path element ("/a/dev.json" ->
// "json"; the search stops at "/" or "\"). Known formats: json, yaml, xml and
// x-www-form-urlencoded, each giving a map. A key without extension contributes its raw value
// under the key itself, split at "." into nested members. "proto" values carry no schema and
// cannot be decoded into a map; every other extension fails with "unsupported key: %s format: %s".
//
// Members merge recursively, later keys winning, member names matched without regard to case.
// Inside texts, "${path}" is replaced by the text at the dotted path of the merged document and
// "${path:fallback}" by the fallback where the path holds nothing; no fallback gives "".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/decode.h"
#include "etcd/client.h"

namespace relay::etcd {

std::string KeyFormat(std::string_view key);
// The map that one key contributes.
Result<config::Json> DecodeKey(const KeyValue& kv);
// Decodes and merges the keys in the given order, then resolves references.
Result<config::Json> BuildDocument(const std::vector<KeyValue>& kvs);
// A copy of `doc` with the references in every text resolved against `doc` itself.
config::Json ResolveReferences(const config::Json& doc);

// A configuration source: one etcd key, or every key under it as a prefix.
class Source {
 public:
  // Fails with "path invalid" for an empty path.
  static Result<std::unique_ptr<Source>> New(std::shared_ptr<Client> client, std::string path, bool prefix);
  ~Source();

  // The source's keys in ascending order.
  Result<std::vector<KeyValue>> Load(const Context& ctx);
  // Calls `handler` with each batch of changes until Close.
  Error Watch(const Context& ctx, WatchHandler handler);
  // Ends the watches. Idempotent.
  Error Close();

 private:
  Source(std::shared_ptr<Client> client, std::string path, bool prefix);

  std::shared_ptr<Client> client_;
  std::string path_;
  bool prefix_;
  std::vector<std::unique_ptr<Watcher>> watchers_;
};

// Reads the document under the prefix `key` through `client`: Source, Load, BuildDocument.
Result<config::Json> LoadDocument(const Context& ctx, const std::shared_ptr<Client>& client, const std::string& key);

}  // namespace relay::etcd
