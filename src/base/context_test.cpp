/*
 * Checks value lookup, cancellation, deadlines, callbacks and concurrent use of contexts. Cancel
 * functions act on the calling thread, so their effects can be checked right after the call.
 * Expiry of a future deadline comes from the timer thread instead, and the test waits for it with
 * a generous bound.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace relay {
namespace {

using namespace std::chrono_literals;

struct NameKey {};
struct CountKey {};

TEST(Context, ValuesUnderTypedAndTextKeys) {
  Context bg;
  EXPECT_EQ((bg.Value<NameKey, std::string>()), nullptr);
  Context a = bg.WithValue<NameKey>(std::string("a"));
  Context b = a.WithValue<CountKey>(7).WithValue(std::string("queue"), std::string("q1"));
  // Hides "a" for c alone; a and b are immutable and still read "a".
  Context c = b.WithValue<NameKey>(std::string("c"));
  EXPECT_EQ((*a.Value<NameKey, std::string>()), "a");
  EXPECT_EQ((*c.Value<NameKey, std::string>()), "c");
  EXPECT_EQ((*b.Value<NameKey, std::string>()), "a");
  EXPECT_EQ((*c.Value<CountKey, int>()), 7);
  // A value of another type reads as absent.
  EXPECT_EQ((c.Value<CountKey, std::string>()), nullptr);
  EXPECT_EQ(*c.Value<std::string>("queue"), "q1");
  EXPECT_EQ(c.Value<std::string>("exchange"), nullptr);
  // A text key never collides with a typed key.
  EXPECT_EQ(c.Value<std::string>("NameKey"), nullptr);
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent.WithValue<NameKey>(std::string("x")));
  // Taken before anything is cancelled, so the later checks show that neither cancelChild nor
  // cancelParent reaches it.
  Context detached = WithoutCancel(child);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err(), ErrCanceled);

  auto [child2, cancel2] = WithCancel(parent);
  std::atomic<int> fired{0};
  // reg has to stay in scope, because dropping it would unregister the callback before
  // cancelParent runs.
  auto reg = child2.OnCancel([&] { ++fired; });
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(child2.Err(), ErrCanceled);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ((*detached.Value<NameKey, std::string>()), "x");
  cancel2();

  // Deriving from a context that is already done gives a done context.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  bool now = false;
  auto reg2 = late.OnCancel([&] { now = true; });
  EXPECT_TRUE(now);
  cancelLate();
}

TEST(Context, DeadlinesExpireAndPropagate) {
  auto [outer, cancelOuter] = WithTimeout(Context(), 50ms);
  auto [inner, cancelInner] = WithTimeout(outer, 1h);
  // The child's deadline is the earlier one.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // inner has no timer of its own, as 1 h is later than 50 ms, and ends through outer. The 10 s
  // are an upper bound, not the expected wait.
  EXPECT_TRUE(inner.WaitFor(10s));
  EXPECT_EQ(inner.Err(), ErrDeadlineExceeded);
  // Already set at this point: a state records its error before it runs the callbacks that end its
  // children.
  EXPECT_EQ(outer.Err(), ErrDeadlineExceeded);

  auto [past, cancelPast] = WithDeadline(Context(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);

  auto [longer, cancelLonger] = WithTimeout(Context(), 1h);
  EXPECT_FALSE(longer.WaitFor(20ms));
  cancelLonger();
  EXPECT_EQ(longer.Err(), ErrCanceled);
  cancelOuter();
  cancelInner();
  cancelPast();
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  {
    // reg is destroyed at the end of this block, before cancel is called.
    auto reg = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, SafeFromManyThreads) {
  auto [root, cancelRoot] = WithCancel(Context());
  std::atomic<int> seen{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = WithTimeout(root.WithValue<CountKey>(t), 1h);
        // Odd passes cancel by hand and even ones just drop the context, so timers are removed
        // both by cancel and by the destructor, 100 times each per thread.
        if (i % 2) cancel();
        (void)c.Done();
      }
      auto [c, cancel] = WithCancel(root);
      // Counts even for a thread that gets here after cancelRoot, since a child of a done context
      // is done at once. That is why the 10 ms sleep below need not be exact.
      if (c.WaitFor(10s)) ++seen;
      cancel();
    });
  }
  std::this_thread::sleep_for(10ms);
  cancelRoot();
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen.load(), 4);
}

TEST(Context, OutgoingMetadataAppends) {
  Context c = AppendOutgoingMetadata(Context(), {{"project", "p1"}});
  c = AppendOutgoingMetadata(c, {{"authorization", "t"}});
  ASSERT_NE(OutgoingMetadata(c), nullptr);
  EXPECT_EQ(OutgoingMetadata(c)->size(), 2u);
  // Index 1 shows that the second pair was added behind the first.
  EXPECT_EQ(OutgoingMetadata(c)->at(1).first, "authorization");
}

}  // namespace
}  // namespace relay
