// In-process stand-ins for the queue, the platform API and the application frame: they record
// what they are asked and can be told to fail. For tests and load tools.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "apiclient/api.h"
#include "data_relay/contract.h"
#include "mq/mq.h"

namespace relay::service::testsupport {

// A queue whose subscriptions live in memory; `deliver` plays a received message.
class FakeMQ : public mq::MQ {
 public:
  struct Subscription {
    std::vector<std::string> topic;
    int splitN = 0;
    mq::Handler handler;
  };

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  Error Consume(const Context& ctx, const std::vector<std::string>& topicParams, int splitN,
                mq::Handler handler) override;
  Error Publish(const Context& ctx, const std::vector<std::string>& topicParams, std::string_view payload) override;
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& topicParams) override;

  // Calls the handler of every subscription made so far, as the MQTT transport would for a
  // message on `topic` ("/"-separated); returns how many handlers were called.
  int deliver(const std::string& topic, const std::string& payload);
  // Plays a reconnection: Connect of every registered callback; the first error.
  Error reconnect();

  std::vector<Subscription> subscriptions();
  std::size_t callbackCount();
  void failConsume(Error err);

 private:
  std::mutex mu_;
  std::vector<Subscription> subs_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  Error consumeErr_;
};

// A platform that answers the latest-data query from a table of values and accepts commands.
class FakeAPI : public apiclient::API {
 public:
  Error PostLatest(const Context& ctx, const std::string& projectId, const std::vector<apiclient::LatestQuery>& query,
                   std::vector<entity::LatestData>& result) override;
  Error ChangeCommand(const Context& ctx, const std::string& projectId, const std::string& id,
                      const entity::CmdHandlerConfig& command, json::Value& result) override;

  // The value the platform holds for (table id, record id, tag id).
  void setValue(const std::string& table, const std::string& record, const std::string& tag, double value);
  void failLatest(Error err);
  void failCommand(Error err);
  // While held, every call waits until release (or 10 s pass).
  void hold();
  void release();

  std::vector<std::vector<apiclient::LatestQuery>> queries();
  // project id, record id, and the command as its JSON text
  std::vector<std::tuple<std::string, std::string, std::string>> commands();
  // Number of calls now waiting in hold.
  int waiting();

 private:
  void gate(std::unique_lock<std::mutex>& l);
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::tuple<std::string, std::string, std::string>, double> values_;
  std::vector<std::vector<apiclient::LatestQuery>> queries_;
  std::vector<std::tuple<std::string, std::string, std::string>> commands_;
  Error latestErr_, commandErr_;
  bool held_ = false;
  int waiting_ = 0;
};

class FakeApp : public data_relay::App {
 public:
  FakeApp(std::shared_ptr<FakeAPI> api, std::shared_ptr<FakeMQ> mq, std::string project)
      : api_(std::move(api)), mq_(std::move(mq)), project_(std::move(project)) {}
  std::shared_ptr<apiclient::API> GetAPIClient() const override { return api_; }
  std::shared_ptr<mq::MQ> GetMQ() const override { return mq_; }
  std::string GetProjectId() const override { return project_; }
  [[noreturn]] void Start(std::shared_ptr<data_relay::DataRelay>) override;

 private:
  std::shared_ptr<FakeAPI> api_;
  std::shared_ptr<FakeMQ> mq_;
  std::string project_;
};

// The application frame around a real queue, with a FakeAPI platform and project "p1".
class QueueApp : public data_relay::App {
 public:
  explicit QueueApp(std::shared_ptr<mq::MQ> q) : mq_(std::move(q)) {}
  std::shared_ptr<apiclient::API> GetAPIClient() const override { return api_; }
  std::shared_ptr<mq::MQ> GetMQ() const override { return mq_; }
  std::string GetProjectId() const override { return "p1"; }
  [[noreturn]] void Start(std::shared_ptr<data_relay::DataRelay>) override;

 private:
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<mq::MQ> mq_;
};

}  // namespace relay::service::testsupport
