// Call-context helpers of the platform API client.
#pragma once

#include <map>
#include <string>

#include "base/context.h"

namespace relay::apiclient::apicontext {

// A context whose outgoing gRPC metadata is exactly `md`, keys lower-cased; metadata the parent
// carried is not kept.
Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md);

// What a call is, as the per-call credential sees it.
struct RequestInfo {
  std::string Method;  // full method path, "/core.DataQueryService/PostLatest"
};
struct RequestInfoKey {};
inline Context WithRequestInfo(const Context& ctx, RequestInfo info) {
  return ctx.WithValue<RequestInfoKey>(std::move(info));
}
inline const RequestInfo* RequestInfoFrom(const Context& ctx) { return ctx.Value<RequestInfoKey, RequestInfo>(); }

// The value of `key` (lower case) in the context's outgoing metadata; the last one wins.
// Empty when absent.
std::string OutgoingValue(const Context& ctx, const std::string& key);

}  // namespace relay::apiclient::apicontext
