/*
 * Records through the public metrics functions and checks the result by parsing the text that
 * Exposition returns, so recording and rendering are tested together. The registry lives as long
 * as the process and is shared by the tests, so most of them read a series before and after
 * recording and compare the difference. Checks of absolute numbers depend on no other test here
 * recording the same labels. Tests that install a source let it refer to their local variables and
 * clear it before they end.
 */
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "metrics/test_exposition.h"

namespace relay::metrics {
namespace {

using namespace std::chrono_literals;
using testexposition::Samples;

// Each call renders and parses a whole exposition, so it is itself a scrape and runs the sources
// that are set. A missing series gives -1, a value no counter can have.
double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) {
  return Samples(Exposition()).Value(name, labels).value_or(-1);
}

// Checks presence only, not the value 0, so the result does not depend on which tests ran earlier
// in the process.
TEST(Metrics, EveryFamilyIsExposedBeforeAnythingIsRecorded) {
  const std::string text = Exposition();
  struct Family {
    const char* name;
    const char* type;
  } families[] = {
      {"iec104_relay_sessions_open", "gauge"},
      {"iec104_relay_sessions_accepted_total", "counter"},
      {"iec104_relay_sessions_refused_total", "counter"},
      {"iec104_relay_frames_received_total", "counter"},
      {"iec104_relay_frames_sent_total", "counter"},
      {"iec104_relay_interrogation_duration_seconds", "histogram"},
      {"iec104_relay_command_outcomes_total", "counter"},
      {"iec104_relay_platform_call_duration_seconds", "histogram"},
      {"iec104_relay_platform_call_errors_total", "counter"},
      {"iec104_relay_queue_messages_received_total", "counter"},
      {"iec104_relay_queue_messages_decoded_total", "counter"},
      {"iec104_relay_queue_messages_dropped_total", "counter"},
      {"iec104_relay_live_value_age_seconds", "gauge"},
      {"iec104_relay_live_cache_points", "gauge"},
      {"iec104_relay_event_buffer_dropped_total", "counter"},
      {"iec104_relay_link_up", "gauge"},
      {"iec104_relay_link_streams_open", "gauge"},
      {"iec104_relay_log_records_dropped_total", "counter"},
  };
  for (const auto& f : families) {
    // The spaces around the name make it match whole, so a longer family name with the same
    // beginning cannot satisfy the check.
    EXPECT_NE(text.find(std::string("# TYPE ") + f.name + " " + f.type), std::string::npos) << f.name << "\n" << text;
  }
  // Reasons and outcomes a dashboard selects on exist at 0 before the first event.
  auto s = Samples(text);
  for (const char* reason : {"accept_error", "max_connections", "not_allowed", "tls", "max_handshakes"}) {
    // Value returns an optional, so this asks whether the series exists; one that stands at 0
    // passes.
    EXPECT_TRUE(s.Value("iec104_relay_sessions_refused_total", {{"reason", reason}})) << reason;
  }
  for (const char* outcome : {"positive", "platform_error", "deadline"}) {
    EXPECT_TRUE(s.Value("iec104_relay_command_outcomes_total", {{"outcome", outcome}})) << outcome;
  }
  for (const char* service : {"core", "driver"}) {
    for (const char* reason : {"client", "request", "deadline", "unsuccessful", "decode"}) {
      EXPECT_TRUE(s.Value("iec104_relay_platform_call_errors_total", {{"service", service}, {"reason", reason}}))
          << service << " " << reason;
    }
  }
  // No I-frame series is looked for here: the one for a type and cause may be absent until first
  // use, which the concurrency test below requires of type 58 with cause 3.
  EXPECT_TRUE(s.Value("iec104_relay_frames_received_total", {{"format", "U"}, {"type", "startdt_act"}}));
  EXPECT_TRUE(s.Value("iec104_relay_frames_sent_total", {{"format", "S"}}));
}

TEST(Metrics, FramesAreCountedByFormatTypeAndCause) {
  // One recording call and the single series it must raise. In the second row the cause octet is
  // 0x40 | 0x80 | 7 = 0xC7, and its low six bits, 0xC7 & 0x3F, give 7 again.
  struct Case {
    const char* what;
    std::function<void()> record;
    const char* family;
    std::map<std::string, std::string> labels;
  } cases[] = {
      {"GI activation confirmation",
       [] { IFrame(Direction::Sent, 100, 7); },
       "iec104_relay_frames_sent_total",
       {{"format", "I"}, {"type", "100"}, {"cause", "7"}}},
      {"negative bit and test bit do not split the cause",
       [] { IFrame(Direction::Sent, 46, 0x40 | 0x80 | 7); },
       "iec104_relay_frames_sent_total",
       {{"format", "I"}, {"type", "46"}, {"cause", "7"}}},
      {"received interrogation",
       [] { IFrame(Direction::Received, 100, 6); },
       "iec104_relay_frames_received_total",
       {{"format", "I"}, {"type", "100"}, {"cause", "6"}}},
      {"private type",
       [] { IFrame(Direction::Received, 200, 6); },
       "iec104_relay_frames_received_total",
       {{"format", "I"}, {"type", "other"}, {"cause", "6"}}},
      {"undefined cause",
       [] { IFrame(Direction::Received, 1, 60); },
       "iec104_relay_frames_received_total",
       {{"format", "I"}, {"type", "1"}, {"cause", "other"}}},
      {"S-frame", [] { SFrame(Direction::Sent); }, "iec104_relay_frames_sent_total", {{"format", "S"}}},
      {"STARTDT act",
       [] { UFrame(Direction::Received, 0x07); },
       "iec104_relay_frames_received_total",
       {{"format", "U"}, {"type", "startdt_act"}}},
      {"TESTFR con",
       [] { UFrame(Direction::Sent, 0x83); },
       "iec104_relay_frames_sent_total",
       {{"format", "U"}, {"type", "testfr_con"}}},
      {"undefined U function",
       [] { UFrame(Direction::Received, 0xFF); },
       "iec104_relay_frames_received_total",
       {{"format", "U"}, {"type", "other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A series not created yet reads as -1. Without the clamp the expected value would be -1 + 1 =
    // 0, while the first frame brings the count to 1.
    const double before = std::max(0.0, value(c.family, c.labels));
    c.record();
    EXPECT_EQ(value(c.family, c.labels), before + 1);
  }
}

// The low bits of the third octet choose the format: 0x02 has bit 0 clear (I), 0x01 ends in 01 (S)
// and 0x43 ends in 11 (U). In an I-frame the type is the octet at index 6 and the cause the one at
// index 8, so 0x64 and 0x0A give type 100 and cause 10, and 0x47 without its negative bit gives
// cause 7.
TEST(Metrics, WholeFramesAreCountedByTheirControlField) {
  using Octets = std::vector<uint8_t>;
  // The last two rows are cut short: one I-frame ends just before its cause octet, and the other
  // frame ends inside the control field.
  struct Case {
    const char* what;
    Octets frame;
    const char* family;
    std::map<std::string, std::string> labels;  // empty: nothing counted
  } cases[] = {
      {"interrogation termination",
       {0x68, 0x0E, 0x02, 0x00, 0x02, 0x00, 0x64, 0x01, 0x0A, 0x00, 0x01, 0x00, 0, 0, 0, 0x14},
       "iec104_relay_frames_sent_total",
       {{"format", "I"}, {"type", "100"}, {"cause", "10"}}},
      {"negative command confirmation",
       {0x68, 0x0E, 0x04, 0x00, 0x02, 0x00, 0x2E, 0x01, 0x47, 0x00, 0x01, 0x00, 0x01, 0x60, 0, 0x81},
       "iec104_relay_frames_sent_total",
       {{"format", "I"}, {"type", "46"}, {"cause", "7"}}},
      {"S-frame", {0x68, 0x04, 0x01, 0x00, 0x08, 0x00}, "iec104_relay_frames_sent_total", {{"format", "S"}}},
      {"TESTFR act",
       {0x68, 0x04, 0x43, 0x00, 0x00, 0x00},
       "iec104_relay_frames_sent_total",
       {{"format", "U"}, {"type", "testfr_act"}}},
      {"I-frame without a cause",
       {0x68, 0x06, 0x00, 0x00, 0x00, 0x00, 0x64, 0x01},
       "iec104_relay_frames_sent_total",
       {}},
      {"header only", {0x68, 0x04, 0x01}, "iec104_relay_frames_sent_total", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = Exposition();
    const double was = std::max(0.0, value(c.family, c.labels));
    CountFrame(Direction::Sent, c.frame);
    if (c.labels.empty()) {
      // A short frame counted by mistake could land under any labels, "other" included, so the sum
      // over the whole family is compared rather than one series.
      auto total = [](const std::string& text) {
        double sum = 0;
        for (const auto& s : Samples(text).All("iec104_relay_frames_sent_total")) sum += s.value;
        return sum;
      };
      EXPECT_EQ(total(Exposition()), total(before));
    } else {
      EXPECT_EQ(value(c.family, c.labels), was + 1);
    }
  }
}

TEST(Metrics, AnyFrameAMasterSendsKeepsTheSeriesBounded) {
  // Every type identification with every cause octet, as a hostile master could send them.
  for (int t = 0; t < 256; ++t) {
    // The 256 cause octets fold onto 64 six-bit causes, four octets to each, before undefined ones
    // are gathered under "other".
    for (int c = 0; c < 256; ++c) IFrame(Direction::Received, static_cast<uint8_t>(t), static_cast<uint8_t>(c));
  }
  for (int u = 0; u < 256; ++u) UFrame(Direction::Received, static_cast<uint8_t>(u));
  auto s = Samples(Exposition());
  std::set<std::string> types, causes, uTypes;
  std::size_t iSeries = 0;
  for (const auto& sample : s.All("iec104_relay_frames_received_total")) {
    // The format is checked before other labels are read, because at() throws when a series does
    // not carry the label asked for.
    const std::string& format = sample.labels.at("format");
    if (format == "U") uTypes.insert(sample.labels.at("type"));
    if (format != "I") continue;
    ++iSeries;
    types.insert(sample.labels.at("type"));
    causes.insert(sample.labels.at("cause"));
  }
  // The 56 type identifications and 39 causes the standard defines, each set with "other".
  EXPECT_EQ(types.size(), 57u);
  EXPECT_EQ(causes.size(), 40u);
  // Every defined type was sent with every defined cause, so all 57 * 40 = 2280 combinations must
  // exist, and an equal count means none appears twice.
  EXPECT_EQ(iSeries, 57u * 40u);
  // Six U functions, act and con for each of STARTDT, STOPDT and TESTFR, plus "other".
  EXPECT_EQ(uTypes.size(), 7u);
  EXPECT_TRUE(types.count("other") && causes.count("other") && uTypes.count("other"));
  // Cause 0 and type 255 were both recorded above, so their absence as labels shows they were
  // counted under "other".
  EXPECT_FALSE(causes.count("0"));
  EXPECT_FALSE(types.count("255"));
}

TEST(Metrics, ConcurrentFirstUseOfASeriesLosesNoCount) {
  // Type 58 cause 3 is recorded by nothing else in this program: its series is created here.
  const std::map<std::string, std::string> labels{{"format", "I"}, {"type", "58"}, {"cause", "3"}};
  // If the series already existed, the threads would not race to create it and the test would
  // prove nothing. This also means the test can pass only once in a process.
  ASSERT_FALSE(Samples(Exposition()).Value("iec104_relay_frames_sent_total", labels));
  constexpr int kThreads = 8, kEach = 5000;
  // Holds the threads back until all have been started, so that their first calls overlap as
  // closely as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kEach; ++n) IFrame(Direction::Sent, 58, 3);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // The series did not exist before, so the total is exact: 8 * 5000 = 40000.
  EXPECT_EQ(value("iec104_relay_frames_sent_total", labels), kThreads * kEach);
  std::size_t matching = 0;
  // Counts samples with exactly these labels. Two threads that each created the series would show
  // up as two samples sharing the count.
  for (const auto& sample : Samples(Exposition()).All("iec104_relay_frames_sent_total"))
    matching += sample.labels == labels;
  EXPECT_EQ(matching, 1u);
}

TEST(Metrics, SessionsCommandsAndPlatformCalls) {
  const double open = value("iec104_relay_sessions_open");
  const double accepted = value("iec104_relay_sessions_accepted_total");
  SessionAccepted();
  SessionAccepted();
  SessionClosed();
  EXPECT_EQ(value("iec104_relay_sessions_open"), open + 1);
  EXPECT_EQ(value("iec104_relay_sessions_accepted_total"), accepted + 2);
  // Ends the second session too, which returns the open gauge to where this test found it.
  SessionClosed();

  const double tls = value("iec104_relay_sessions_refused_total", {{"reason", "tls"}});
  SessionRefused(Refusal::Tls);
  EXPECT_EQ(value("iec104_relay_sessions_refused_total", {{"reason", "tls"}}), tls + 1);

  const double positive = value("iec104_relay_command_outcomes_total", {{"outcome", "positive"}});
  CommandPositive();
  // 0x40 | 47 is 0x6F, whose low six bits are 47, so this call and the next one raise the same
  // series.
  CommandNegative(0x40 | 47);
  CommandNegative(47);
  CommandPlatformError();
  CommandDeadline();
  EXPECT_EQ(value("iec104_relay_command_outcomes_total", {{"outcome", "positive"}}), positive + 1);
  // An absolute 2, so no other test in this program may record a negative confirmation with cause
  // 47.
  EXPECT_EQ(value("iec104_relay_command_outcomes_total", {{"outcome", "negative"}, {"cause", "47"}}), 2);
  EXPECT_GE(value("iec104_relay_command_outcomes_total", {{"outcome", "platform_error"}}), 1);
  EXPECT_GE(value("iec104_relay_command_outcomes_total", {{"outcome", "deadline"}}), 1);

  const double coreCalls = value("iec104_relay_platform_call_duration_seconds_count", {{"service", "core"}});
  const double decodeErrors =
      value("iec104_relay_platform_call_errors_total", {{"service", "core"}, {"reason", "decode"}});
  PlatformCall(PlatformService::Core, 3ms, PlatformFailure::None);
  // A failed call is timed like a successful one: the duration count rises by two, the error count
  // by one.
  PlatformCall(PlatformService::Core, 2s, PlatformFailure::Decode);
  EXPECT_EQ(value("iec104_relay_platform_call_duration_seconds_count", {{"service", "core"}}), coreCalls + 2);
  EXPECT_EQ(value("iec104_relay_platform_call_errors_total", {{"service", "core"}, {"reason", "decode"}}),
            decodeErrors + 1);
  // The 3 ms call falls in the 5 ms bucket, the 2 s one does not.
  const double le5ms =
      value("iec104_relay_platform_call_duration_seconds_bucket", {{"service", "core"}, {"le", "0.005"}});
  const double le1s = value("iec104_relay_platform_call_duration_seconds_bucket", {{"service", "core"}, {"le", "1"}});
  const double le2500ms =
      value("iec104_relay_platform_call_duration_seconds_bucket", {{"service", "core"}, {"le", "2.5"}});
  EXPECT_GE(le5ms, 1);
  // Buckets are cumulative: the 3 ms call is in both, the 2 s call only in the larger. The
  // difference is exactly 1 only while no other test records a core call between 1 s and 2.5 s.
  EXPECT_EQ(le2500ms, le1s + 1);

  const double gi = value("iec104_relay_interrogation_duration_seconds_count", {{"kind", "general"}});
  InterrogationDone(Interrogation::General, 40ms);
  InterrogationDone(Interrogation::Counter, 10ms);
  EXPECT_EQ(value("iec104_relay_interrogation_duration_seconds_count", {{"kind", "general"}}), gi + 1);
  EXPECT_GE(value("iec104_relay_interrogation_duration_seconds_count", {{"kind", "counter"}}), 1);
}

TEST(Metrics, TheNewestLiveValuesAgeStartsAgainOnlyWhenAValueWasStored) {
  auto age = [] { return value("iec104_relay_live_value_age_seconds"); };
  // Let the age grow well past what recording and scraping take.
  ASSERT_TRUE([&] {
    // The 10 s limit turns an age that never grows into a failure instead of an endless loop.
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      if (age() >= 0.5) return true;
      std::this_thread::yield();
    }
    return false;
  }());
  const double grown = age();
  QueueDecoded(0);  // a message without a numeric field stores nothing
  // With no value stored the age can only have grown since the earlier scrape, hence at least and
  // not equal.
  EXPECT_GE(age(), grown);
  QueueDecoded(3);
  // The age is not expected to be exactly 0, since some time passes between recording and
  // scraping; it only has to be below the half second or more reached before.
  EXPECT_LT(age(), grown);

  // Read after the two QueueDecoded calls above, so only the one below counts towards the
  // difference.
  const double decoded = value("iec104_relay_queue_messages_decoded_total");
  const double received = value("iec104_relay_queue_messages_received_total");
  const double topic = value("iec104_relay_queue_messages_dropped_total", {{"reason", "topic"}});
  QueueReceived();
  QueueDropped(QueueDrop::Topic);
  QueueDecoded(1);
  EXPECT_EQ(value("iec104_relay_queue_messages_received_total"), received + 1);
  EXPECT_EQ(value("iec104_relay_queue_messages_decoded_total"), decoded + 1);
  EXPECT_EQ(value("iec104_relay_queue_messages_dropped_total", {{"reason", "topic"}}), topic + 1);
}

TEST(Metrics, LinkAndEventBuffer) {
  LinkUp(true);
  const double streams = value("iec104_relay_link_streams_open");
  // Two streams open and end on threads of their own.
  std::thread a([] { LinkStreamOpened(); }), b([] { LinkStreamOpened(); });
  // Both threads must have finished before the scrape, or an opening could still be missing from
  // the gauge.
  a.join();
  b.join();
  EXPECT_EQ(value("iec104_relay_link_up"), 1);
  EXPECT_EQ(value("iec104_relay_link_streams_open"), streams + 2);
  LinkUp(false);
  // The streams are closed from a different thread than opened them, so the gauge has to be one
  // count for the process and not one per thread.
  LinkStreamClosed();
  LinkStreamClosed();
  EXPECT_EQ(value("iec104_relay_link_up"), 0);
  EXPECT_EQ(value("iec104_relay_link_streams_open"), streams);

  const double dropped = value("iec104_relay_event_buffer_dropped_total");
  EventsDropped(250);
  EXPECT_EQ(value("iec104_relay_event_buffer_dropped_total"), dropped + 250);
}

TEST(Metrics, SourcesAreReadAtEachScrape) {
  double points = 17;
  // The function refers to the local variable, so changing it below without another SetSource
  // shows that each scrape calls the function again.
  SetSource(Source::LiveCachePoints, [&] { return points; });
  EXPECT_EQ(value("iec104_relay_live_cache_points"), 17);
  points = 40;
  EXPECT_EQ(value("iec104_relay_live_cache_points"), 40);

  // A running total becomes a counter that never goes down, even if the total restarts.
  double total = 5;
  SetSource(Source::LogRecordsDropped, [&] { return total; });
  // This scrape takes in the total of 5 and is the base for what follows. The next total of 12
  // must add 12 - 5 = 7, and the drop to 3 must add nothing.
  const double first = value("iec104_relay_log_records_dropped_total");
  total = 12;
  EXPECT_EQ(value("iec104_relay_log_records_dropped_total"), first + 7);
  total = 3;
  EXPECT_EQ(value("iec104_relay_log_records_dropped_total"), first + 7);

  // The sources must be cleared before the test returns, or a scrape in a later test would read
  // variables that no longer exist. The checks above are EXPECT and not ASSERT, so a failed one
  // still reaches these lines.
  SetSource(Source::LiveCachePoints, {});
  SetSource(Source::LogRecordsDropped, {});
  points = 99;
  EXPECT_EQ(value("iec104_relay_live_cache_points"), 40);  // the last value read stays
}

TEST(Metrics, TheCertificatesExpiryIsShownOnlyWhileItHasASource) {
  constexpr const char* kName = "iec104_relay_tls_certificate_expiry_seconds";
  auto present = [&] { return testexposition::Samples(Exposition()).Value(kName).has_value(); };
  // Holds only if no earlier test left a certificate source set.
  EXPECT_FALSE(present());  // no TLS: no series
  double left = 86400 * 20.5;
  SetSource(Source::TlsCertificateExpiry, [&] { return left; });
  EXPECT_EQ(value(kName), 86400 * 20.5);
  left = -30;  // expired
  // An expired certificate must show its negative value as it is, not be cut off at 0.
  EXPECT_EQ(value(kName), -30);
  // Clearing this source removes the series, unlike the live cache gauge, which keeps its last
  // value.
  SetSource(Source::TlsCertificateExpiry, {});
  EXPECT_FALSE(present());
}

}  // namespace
}  // namespace relay::metrics
