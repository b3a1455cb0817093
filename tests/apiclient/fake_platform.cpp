/*
 * Turns calls to four gRPC services into Call records and answers them with functions a test sets.
 * Each service class copies its request's fields into a Call and hands it to Handle, which adds
 * the client metadata, records the call, waits if the method is held, and runs the responder. One
 * mutex guards the records, responders and hold flags; one condition variable wakes both held
 * calls and tests in WaitCount. The method string set by the service class is the key throughout,
 * so tests must spell it exactly.
 */
#include "fake_platform.h"

#include <stdexcept>

namespace relay::apiclient::testing {

namespace {
grpc::Status answer(FakePlatform& p, grpc::ServerContext* ctx, Call call, ::api::Response* resp) {
  *resp = p.Handle(ctx, std::move(call));
  // The transport status is OK even when the platform is to refuse; a refusal travels in the
  // Response's own status field.
  return grpc::Status::OK;
}
}  // namespace

class FakePlatform::Spm final : public ::spm::UserService::Service {
 public:
  explicit Spm(FakePlatform& p) : p_(p) {}
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::GetTokenRequest* req, ::api::Response* resp) override {
    Call c;
    c.method = "/spm.UserService/GetToken";
    c.ak = req->ak();
    c.sk = req->sk();
    return answer(p_, ctx, std::move(c), resp);
  }

 private:
  FakePlatform& p_;
};

class FakePlatform::App final : public ::core::AppService::Service {
 public:
  explicit App(FakePlatform& p) : p_(p) {}
  grpc::Status GetToken(grpc::ServerContext* ctx, const ::api::GetTokenRequest* req, ::api::Response* resp) override {
    Call c;
    c.method = "/core.AppService/GetToken";
    c.ak = req->ak();
    c.sk = req->sk();
    return answer(p_, ctx, std::move(c), resp);
  }

 private:
  FakePlatform& p_;
};

class FakePlatform::DataQuery final : public ::core::DataQueryService::Service {
 public:
  explicit DataQuery(FakePlatform& p) : p_(p) {}
  grpc::Status PostLatest(grpc::ServerContext* ctx, const ::api::CreateRequest* req, ::api::Response* resp) override {
    Call c;
    c.method = "/core.DataQueryService/PostLatest";
    c.data = req->data();
    return answer(p_, ctx, std::move(c), resp);
  }

 private:
  FakePlatform& p_;
};

class FakePlatform::Driver final : public ::driver::DriverService::Service {
 public:
  explicit Driver(FakePlatform& p) : p_(p) {}
  grpc::Status ChangeCommand(grpc::ServerContext* ctx, const ::api::UpdateRequest* req,
                             ::api::Response* resp) override {
    Call c;
    c.method = "/driver.DriverService/ChangeCommand";
    c.id = req->id();
    c.data = req->data();
    return answer(p_, ctx, std::move(c), resp);
  }

 private:
  FakePlatform& p_;
};

FakePlatform::FakePlatform()
    : spm_(std::make_unique<Spm>(*this)),
      dataQuery_(std::make_unique<DataQuery>(*this)),
      app_(std::make_unique<App>(*this)),
      driver_(std::make_unique<Driver>(*this)) {
  grpc::ServerBuilder b;
  // Port 0 lets the system pick a free port; BuildAndStart writes the choice to port_, which stays
  // 0 if the bind failed.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  b.RegisterService(spm_.get());
  b.RegisterService(dataQuery_.get());
  b.RegisterService(app_.get());
  b.RegisterService(driver_.get());
  server_ = b.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("fake platform did not start");
}

FakePlatform::~FakePlatform() {
  // Held calls must be let go first: Shutdown cannot interrupt a handler sleeping in Handle, and
  // Wait would block until its 20 s ran out.
  Release();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

void FakePlatform::Respond(const std::string& method, Responder r) {
  std::lock_guard lock(mu_);
  responders_[method] = std::move(r);
}

void FakePlatform::Hold(const std::string& method) {
  std::lock_guard lock(mu_);
  held_[method] = true;
}

void FakePlatform::Release() {
  {
    std::lock_guard lock(mu_);
    // Never set back to false, so a Hold made after the first Release no longer delays anything.
    released_ = true;
  }
  changed_.notify_all();
}

::api::Response FakePlatform::Handle(grpc::ServerContext* ctx, Call call) {
  for (const auto& [k, v] : ctx->client_metadata()) {
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  Responder r;
  {
    std::unique_lock lock(mu_);
    // Recorded before the hold, so WaitCount can report a call that is still waiting for its
    // answer.
    calls_.push_back(call);
    changed_.notify_all();
    if (held_[call.method]) {
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    }
    // Looked up after the hold, so a Respond made meanwhile takes effect, and copied so that it
    // runs without the lock and may itself call Calls or Count.
    r = responders_[call.method];
  }
  return r ? r(call) : Ok("[]");
}

std::vector<Call> FakePlatform::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakePlatform::CallsOf(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

bool FakePlatform::WaitCount(const std::string& method, size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] {
    // Counts from the first call ever recorded, so calls that arrived before WaitCount was entered
    // count towards n.
    size_t c = 0;
    for (const auto& call : calls_) c += call.method == method;
    return c >= n;
  });
}

std::string TokenJson(const std::string& token, int64_t expiresAt) {
  // The token goes in unescaped, so it must hold no quotes or backslashes. TokenJson("abc", 5)
  // gives {"tokenType":"Bearer","expiresAt":5,"accessToken":"abc"}.
  return R"({"tokenType":"Bearer","expiresAt":)" + std::to_string(expiresAt) + R"(,"accessToken":")" + token + "\"}";
}

::api::Response Ok(const std::string& result) {
  ::api::Response r;
  r.set_status(true);
  r.set_result(result);
  return r;
}

}  // namespace relay::apiclient::testing
