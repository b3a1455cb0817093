#include "data_relay/startup_wait.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "data_relay/fatal.h"
#include "etcd/client.h"

namespace relay::data_relay {
namespace {

using namespace std::chrono_literals;

TEST(StartupWait, NeighbourAwayTellsAnUnansweredCallFromARefusal) {
  struct Case {
    const char* name;
    Error err;
    bool away;
  } cases[] = {
      {"unreachable", errs::Unreachable("connection refused"), true},
      {"unreachable as a cause", errs::Errorf("读etcd错误,%w", errs::Unreachable("no endpoint")), true},
      {"etcd unavailable",
       errs::Errorf("load: %w", Error(std::make_shared<etcd::StatusError>(::grpc::StatusCode::UNAVAILABLE, "x"))),
       true},
      {"etcd deadline", Error(std::make_shared<etcd::StatusError>(::grpc::StatusCode::DEADLINE_EXCEEDED, "x")), true},
      {"etcd refused the login",
       Error(std::make_shared<etcd::StatusError>(::grpc::StatusCode::INVALID_ARGUMENT, "authentication failed")),
       false},
      {"plain", errs::New("配置解析错误"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(NeighbourAway(c.err), c.away) << c.name;
  // Only an UnreachableError makes the temporary failure status: the waits wrap what they give up on.
  EXPECT_EQ(StartupFailureStatus(errs::Errorf("初始化消息队列错误: %w", errs::Unreachable("x"))), kNeighbourAwayStatus);
  EXPECT_EQ(StartupFailureStatus(errs::New("服务id和name不能为空")), kStartupFailureStatus);
}

TEST(StartupWait, TriesAgainWithGrowingPausesOnlyWhileANeighbourIsAway) {
  std::vector<std::chrono::nanoseconds> pauses;
  // Pauses take a tenth of their time, so the bound is reached after a few.
  StartupWait wait([&](std::chrono::nanoseconds d) {
    pauses.push_back(d);
    std::this_thread::sleep_for(d / 10);
    return true;
  });
  wait.Begin(10s);

  int calls = 0;
  EXPECT_FALSE(wait.Until("etcd", [&](std::chrono::nanoseconds left) {
    EXPECT_GT(left, 0ns);
    return ++calls < 3 ? errs::Unreachable("refused") : Error();
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s}));

  // A refusal is final at once.
  pauses.clear();
  calls = 0;
  Error refused = wait.Until("消息队列", [&](std::chrono::nanoseconds) {
    ++calls;
    return errs::New("ACCESS_REFUSED");
  });
  EXPECT_EQ(refused.text(), "ACCESS_REFUSED");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(pauses.empty());

  // Away past the bound: an UnreachableError naming the neighbour, with the last error as its cause.
  StartupWait shortWait([&](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d / 10);
    return true;
  });
  shortWait.Begin(300ms);
  Error over = shortWait.Until("etcd", [](std::chrono::nanoseconds) { return errs::Unreachable("no endpoint"); });
  ASSERT_TRUE(over);
  EXPECT_TRUE(errs::IsUnreachable(over));
  EXPECT_EQ(over.text(), "启动等待超时: etcd在0.3s内未应答 (startup.timeout): no endpoint");

  // Without a begun wait each step has one attempt, whose error comes back as it is, marked as
  // a neighbour away.
  StartupWait once;
  calls = 0;
  Error onlyOnce = once.Until("etcd", [&](std::chrono::nanoseconds) {
    ++calls;
    return Error(std::make_shared<etcd::StatusError>(::grpc::StatusCode::UNAVAILABLE, "connection refused"));
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(onlyOnce.text(), "connection refused");
  EXPECT_TRUE(errs::IsUnreachable(onlyOnce));
}

TEST(StartupWait, BoundedDialCutsTheDialTimeOutToTheTimeLeft) {
  etcd::Config c;
  c.DialTimeout = 60;
  EXPECT_EQ(BoundedDial(c, 5s).DialTimeout, 5);
  EXPECT_EQ(BoundedDial(c, 300ms).DialTimeout, 1);
  EXPECT_EQ(BoundedDial(c, 120s).DialTimeout, 60);
  EXPECT_EQ(BoundedDial(c, 0s).DialTimeout, 60);
  c.DialTimeout = 0;  // unbounded
  EXPECT_EQ(BoundedDial(c, 7s).DialTimeout, 7);
}

}  // namespace
}  // namespace relay::data_relay
