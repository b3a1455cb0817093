/*
 * Opens one gRPC connection per named service on first use and hands out shared stubs bound to it.
 * A getter first runs ensureConn, which looks under the read lock and dials under the write lock,
 * and then reads its stub under the read lock. Connection and stubs are set in one locked section,
 * so a caller that sees the connection also finds the stubs.
 */
#include "apiclient/services.h"

#include <mutex>

#include "errors/errors.h"
#include "logger/logger.h"

namespace relay::apiclient {

Error emptyClientError() { return errors::NewMsg("客户端是空"); }

ServiceClient::ServiceClient(std::string name, std::shared_ptr<Registry> registry, Config cfg, conn::DialOptions opts)
    : name_(std::move(name)), registry_(std::move(registry)), cfg_(std::move(cfg)), opts_(std::move(opts)) {}

Error ServiceClient::createConn() {
  std::unique_lock lock(mu_);
  // Checked again under the write lock: two callers may both have seen no connection in
  // ensureConn, and the second must not dial again.
  if (conn_) return {};
  logger::Infof("%s grpc client cc, %+v", name_, Masked(cfg_));
  auto c = conn::CreateConn(name_, registry_, opts_, cfg_);
  if (!c) return errors::NewMsg("grpc dial error: %s", c.error());
  makeStubs(*c);
  // Set last, so if building the stubs throws, the service still counts as unconnected.
  conn_ = std::move(*c);
  return {};
}

Error ServiceClient::ensureConn() {
  if (connection()) return {};
  return createConn();
}

std::shared_ptr<conn::Conn> ServiceClient::connection() const {
  std::shared_lock lock(mu_);
  return conn_;
}

Error ServiceClient::Close() {
  // Works on a copy of the pointer, so mu_ is not held while the connection closes.
  std::shared_ptr<conn::Conn> c = connection();
  return c ? c->Close() : Error();
}

namespace {
// The stub under the read lock, or "客户端是空".
template <class S>
Result<std::shared_ptr<S>> stubOf(std::shared_mutex& mu, const std::shared_ptr<S>& stub) {
  std::shared_lock lock(mu);
  if (!stub) return Fail(emptyClientError());
  return stub;
}
}  // namespace

namespace core {
// Must not lock mu_: createConn already holds it, and the mutex is not recursive.
void Client::makeStubs(const std::shared_ptr<conn::Conn>& c) {
  dataQuery_ = std::make_shared<DataQueryServiceClient>(c, kPostLatestMethod);
  app_ = std::make_shared<AppServiceClient>(c, kCoreGetTokenMethod);
}
Result<std::shared_ptr<DataQueryServiceClient>> Client::GetDataQueryServiceClient() {
  if (Error err = ensureConn()) return Fail(err);
  return stubOf(mu_, dataQuery_);
}
Result<std::shared_ptr<AppServiceClient>> Client::GetAppServiceClient() {
  if (Error err = ensureConn()) return Fail(err);
  return stubOf(mu_, app_);
}
}  // namespace core

namespace driver {
void Client::makeStubs(const std::shared_ptr<conn::Conn>& c) {
  driver_ = std::make_shared<DriverServiceClient>(c, kChangeCommandMethod);
}
Result<std::shared_ptr<DriverServiceClient>> Client::GetDriverServiceClient() {
  if (Error err = ensureConn()) return Fail(err);
  return stubOf(mu_, driver_);
}
}  // namespace driver

namespace spm {
void Client::makeStubs(const std::shared_ptr<conn::Conn>& c) {
  user_ = std::make_shared<UserServiceClient>(c, kSpmGetTokenMethod);
}
Result<std::shared_ptr<UserServiceClient>> Client::GetUserServiceClient() {
  if (Error err = ensureConn()) return Fail(err);
  return stubOf(mu_, user_);
}
}  // namespace spm

}  // namespace relay::apiclient
