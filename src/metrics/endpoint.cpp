/*
 * Answers metric scrapes over HTTP: the constructor sets up the single GET route, Start binds and
 * then serves in the background, and a request gets an Exposition made at that moment.
 */
#include "metrics/endpoint.h"

#include "metrics/metrics.h"

namespace relay::metrics {

namespace {
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
}  // namespace

std::string Address(const std::string& host, int port) { return http::Address(host, port); }

Endpoint::Endpoint(http::Limits limits) : server_(std::make_unique<http::BoundedServer>(limits)) {
  server_->set_payload_max_length(4096);
  server_->Get("/metrics",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(Exposition(), kContentType); });
}

Endpoint::~Endpoint() { Stop(); }

Error Endpoint::Start(const std::string& host, int port) {
  // Binding comes first, so a failure returns with port_ unchanged and nothing serving.
  if (Error err = server_->Bind(host, port)) return err;
  port_ = server_->Port();
  server_->ServeInBackground();
  return {};
}

void Endpoint::Stop() { server_->Stop(); }

}  // namespace relay::metrics
