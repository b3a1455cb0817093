/*
 * Stores a call's outgoing gRPC metadata in its Context and reads it back. Writing lower-cases
 * keys but reading compares them exactly, so lookups need lower case.
 */
#include "apiclient/apicontext.h"

#include <algorithm>
#include <cctype>

namespace relay::apiclient::apicontext {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
}  // namespace

Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md) {
  Metadata pairs;
  // Keys that differ only in case, such as "X-A" and "x-a", both stay, as separate pairs.
  for (const auto& [k, v] : md) pairs.emplace_back(lower(k), v);
  return ctx.WithValue<OutgoingMetadataKey>(std::move(pairs));
}

std::string OutgoingValue(const Context& ctx, const std::string& key) {
  std::string out;
  if (const Metadata* md = OutgoingMetadata(ctx)) {
    for (const auto& [k, v] : *md) {
      if (k == key) out = v;
    }
  }
  return out;
}

}  // namespace relay::apiclient::apicontext
