/*
 * Runs ScanEtcd against a real etcd server, from stored keys to the filled record. The tests write
 * keys through their own client, while ScanEtcd opens and closes another one with the same
 * settings. They cover merging, references, the error text of several stages, and a Source watch.
 * An Error is true when it holds a failure, hence ASSERT_FALSE for success.
 */
#include "etcd/scan.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "etcd/client.h"
#include "etcd/document.h"
#include "fixtures/etcd_fixture.h"

namespace relay::etcd {
namespace {

using fixtures::EtcdServer;

struct Link {
  std::string Host;
  int64_t Port = 9232;
  std::chrono::nanoseconds WaitTime{std::chrono::seconds(5)};
  RELAY_FIELDS(Host, Port, WaitTime)
};
struct ServiceRecord {
  std::string ID;
  std::string Name;
  RELAY_FIELDS(ID, Name)
};
struct Record {
  std::string Project;
  ServiceRecord Service;
  Link DataRelayGrpc;
  etcd::Config Etcd;
  RELAY_FIELDS(Project, Service, DataRelayGrpc, Etcd)
};

// The server is shared, so each test works under a prefix containing its own name and does not see
// another's keys. The reader's defaults stand for the local configuration that a document may
// override.
class ScanEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Endpoints = {EtcdServer::Shared().Endpoint()};
    cfg_.DialTimeout = 5;
    client_ = *NewConn(cfg_);
    prefix_ = std::string("/scan/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/dev.json";
    reader_.SetDefault("project", "default");
    reader_.SetDefault("dataRelayGrpc.port", 9232);
    reader_.SetDefault("etcd.username", "root");
  }
  void put(const std::string& suffix, const std::string& value) {
    ASSERT_TRUE(client_->Put(Context(), prefix_ + suffix, value).has_value());
  }

  Config cfg_;
  std::shared_ptr<Client> client_;
  std::string prefix_;
  config::Reader reader_{"config"};
  Record rec_;
};

// An empty range gives an empty document, so the merge changes nothing, yet decoding still runs
// and carries the reader's defaults into the record.
TEST_F(ScanEtcdTest, NoKeyUnderThePrefixLeavesTheLocalConfiguration) {
  ASSERT_FALSE(ScanEtcd(prefix_, cfg_, rec_, reader_));
  EXPECT_EQ(rec_.Project, "default");
  EXPECT_EQ(rec_.DataRelayGrpc.Port, 9232);
}

// The bare prefix sorts before "/override.json", so the second document wins where both set a
// member. Port goes from 1 to the text "2", which decodes to the number 2; Host and ID appear in
// the first document alone and survive.
TEST_F(ScanEtcdTest, TwoJsonKeysOverrideMemberByMemberAndMixedCaseReachesKeys) {
  put("", R"({"service": {"id": "s1", "name": "n1"}, "DataRelayGrpc": {"Host": "relay", "port": 1}})");
  put("/override.json", R"({"dataRelayGrpc": {"PORT": "2", "waitTime": "7s"}, "Service": {"Name": "n2"}})");
  ASSERT_FALSE(ScanEtcd(prefix_, cfg_, rec_, reader_));
  EXPECT_EQ(rec_.Service.ID, "s1");
  EXPECT_EQ(rec_.Service.Name, "n2");
  EXPECT_EQ(rec_.DataRelayGrpc.Host, "relay");
  EXPECT_EQ(rec_.DataRelayGrpc.Port, 2);
  EXPECT_EQ(rec_.DataRelayGrpc.WaitTime, std::chrono::seconds(7));
  // The document ranks below the defaults' sources only: the default project stays.
  EXPECT_EQ(rec_.Project, "default");
}

TEST_F(ScanEtcdTest, ReferencesWithAndWithoutFallback) {
  put("", R"({"etcd": {"username": "docuser"},
              "service": {"id": "${etcd.username}", "name": "${no.such.path:abc}"},
              "dataRelayGrpc": {"host": "${no.such.path}x"}})");
  ASSERT_FALSE(ScanEtcd(prefix_, cfg_, rec_, reader_));
  EXPECT_EQ(rec_.Service.ID, "docuser");
  EXPECT_EQ(rec_.Service.Name, "abc");
  EXPECT_EQ(rec_.DataRelayGrpc.Host, "x");
  EXPECT_EQ(rec_.Etcd.Username, "docuser");
}

TEST_F(ScanEtcdTest, Failures) {
  put("", R"({"project": "p"})");
  // "dev.json.bak" shares the prefix, so it is fetched too, and its "bak" format fails the load
  // even though the first key is valid.
  put(".bak", R"({"project": "old"})");
  Error e = ScanEtcd(prefix_, cfg_, rec_, reader_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "load etcd配置错误: unsupported key: " + prefix_ + ".bak format: bak");
  EXPECT_TRUE(reader_.Get("service").is_null()) << "nothing merged on failure";

  // The empty key is noticed after the client has connected, when Source::New rejects it, so this
  // case needs the working endpoint.
  e = ScanEtcd("", cfg_, rec_, reader_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "读etcd配置错误: path invalid");

  Config none;
  e = ScanEtcd(prefix_, none, rec_, reader_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "etcd连接为空");

  // Nothing is expected to listen on the free port, so the attempt runs into the one-second dial
  // limit. The check compares just the start of the message.
  Config unreachable;
  unreachable.Endpoints = {"127.0.0.1:" + std::to_string(fixtures::FreeLoopbackPort())};
  unreachable.DialTimeout = 1;
  e = ScanEtcd(prefix_, unreachable, rec_, reader_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("读配置,etcd连接创建错误: 创建etcd客户端错误: context deadline exceeded", 0), 0u)
      << e.text();
}

// A duration needs a unit: "7s" decodes in the test above, "600" does not. The text starts with
// "config", the reader's name, and gives the key in lower case.
TEST_F(ScanEtcdTest, AValueThatDoesNotDecodeNamesKeyAndValue) {
  put("", R"({"dataRelayGrpc": {"waitTime": "600"}})");
  Error e = ScanEtcd(prefix_, cfg_, rec_, reader_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(),
            "config解析etcd配置到结构体错误: cannot decode key \"datarelaygrpc.waittime\" value \"600\" as duration: "
            "missing unit in duration \"600\"");
}

TEST_F(ScanEtcdTest, SourceWatchFollowsTheDocumentUntilClosed) {
  auto source = Source::New(client_, prefix_, true);
  ASSERT_TRUE(source.has_value());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> keys;
  // The handler shares keys with the test body, so both sides take mu; the notification wakes the
  // wait below.
  ASSERT_FALSE((*source)->Watch(Context(), [&](const std::vector<Event>& events, const Error&) {
    std::lock_guard lock(mu);
    for (const auto& e : events) keys.push_back(e.kv.Key);
    cv.notify_all();
  }));
  put("/late.yaml", "project: late\n");
  {
    // The block releases the lock before Close, so a handler still running can take it and finish.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !keys.empty(); }));
    EXPECT_EQ(keys, (std::vector<std::string>{prefix_ + "/late.yaml"}));
  }
  EXPECT_FALSE((*source)->Close());
  // Close ends the watches but keeps the client, so the source can still be read.
  auto kvs = (*source)->Load(Context());
  ASSERT_TRUE(kvs.has_value());
  ASSERT_EQ(kvs->size(), 1u);
  EXPECT_EQ((*kvs)[0].Value, "project: late\n");
}

}  // namespace
}  // namespace relay::etcd
