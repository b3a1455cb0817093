/*
 * Keeps the process's counters, gauges and histograms in one Prometheus registry and renders them
 * as text. The recording functions reach a single shared Metrics object through M() and bump a
 * series whose pointer is already at hand, so that frequent events need no label lookup. Values
 * that are cheaper to read than to track come from callbacks set with SetSource and
 * SetRedundancySource. Exposition calls them under scrapeMu, updates the gauges, collects the
 * registry and serializes the result. Enum values serve as array indexes throughout, so the label
 * order in the arrays has to follow the enums.
 */
#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <mutex>
#include <sstream>

namespace relay::metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Type identifications defined by IEC 60870-5-101/104 (process information in both directions,
// system information); anything else, the private range included, is "other".
constexpr uint8_t kDefinedTypes[] = {1,   3,   5,   7,   9,   11,  13,  15,  20,  21,  30,  31,  32,  33,
                                     34,  35,  36,  37,  38,  39,  40,  45,  46,  47,  48,  49,  50,  51,
                                     58,  59,  60,  61,  62,  63,  64,  70,  100, 101, 102, 103, 104, 105,
                                     106, 107, 110, 111, 112, 113, 120, 121, 122, 123, 124, 125, 126, 127};
constexpr std::size_t kTypeSlots = std::size(kDefinedTypes) + 1;  // slot 0 is "other"
constexpr std::size_t kCauseSlots = 64;                           // the cause's six bits

// Builds the reverse of kDefinedTypes at compile time. Type 100 stands at index 36 and gets slot
// 37; type 2 is not listed, keeps the initial 0 and so counts as "other".
constexpr std::array<uint8_t, 256> typeSlots() {
  std::array<uint8_t, 256> slots{};
  for (std::size_t i = 0; i < std::size(kDefinedTypes); ++i) slots[kDefinedTypes[i]] = static_cast<uint8_t>(i + 1);
  return slots;
}
constexpr std::array<uint8_t, 256> kTypeSlot = typeSlots();

// Of the 64 possible values, 0, 14 to 19, 42, 43 and 48 to 63 fall outside these ranges and are
// labelled "other", which bounds the number of series a peer can cause.
constexpr bool definedCause(unsigned c) { return (c >= 1 && c <= 13) || (c >= 20 && c <= 41) || (c >= 44 && c <= 47); }

// Undoes the shift by one that typeSlots applies: slot 37 reads index 36, which gives "100".
std::string typeLabel(std::size_t slot) { return slot == 0 ? "other" : std::to_string(kDefinedTypes[slot - 1]); }
std::string causeLabel(unsigned cause) { return definedCause(cause) ? std::to_string(cause) : "other"; }

// Compares the whole octet, so one with two function bits set, such as 0x0F, is "other" and not
// either of the functions.
const char* uName(uint8_t control) {
  switch (control) {
    case 0x07: return "startdt_act";
    case 0x0B: return "startdt_con";
    case 0x13: return "stopdt_act";
    case 0x23: return "stopdt_con";
    case 0x43: return "testfr_act";
    case 0x83: return "testfr_con";
    default: return "other";
  }
}

// Seconds; a general interrogation of a large station with a slow platform query may take long.
const Histogram::BucketBoundaries kInterrogationBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60};
// Upper bounds in seconds. Calls that take longer than 30 s still count, in the histogram's
// implicit last bucket.
const Histogram::BucketBoundaries kPlatformBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10,   30};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The builder type differs between counters, gauges and histograms, hence the template. The
// returned reference points into the registry, which owns the family.
template <class T>
auto& family(prometheus::detail::Builder<T> b, const char* name, const char* help, prometheus::Registry& r) {
  return b.Name(name).Help(help).Register(r);
}

// Holds the registry and direct handles to its series. Members are initialised in the order of
// declaration, so the registry must stay before the families and the families before the series
// made from them.
struct Metrics {
  prometheus::Registry registry;
  // Stands in for the time of the newest live value until one has been stored.
  const Clock::time_point started = Clock::now();

  Family<Gauge>& sessionsOpenF =
      family(prometheus::BuildGauge(), "iec104_relay_sessions_open", "IEC 104 sessions open now.", registry);
  Family<Counter>& acceptedF = family(prometheus::BuildCounter(), "iec104_relay_sessions_accepted_total",
                                      "IEC 104 connections accepted as sessions.", registry);
  Family<Counter>& refusedF = family(prometheus::BuildCounter(), "iec104_relay_sessions_refused_total",
                                     "IEC 104 connections closed before they became sessions, by reason.", registry);
  Family<Counter>& receivedF = family(prometheus::BuildCounter(), "iec104_relay_frames_received_total",
                                      "IEC 104 frames received, by format, type identification and cause.", registry);
  Family<Counter>& sentF = family(prometheus::BuildCounter(), "iec104_relay_frames_sent_total",
                                  "IEC 104 frames sent, by format, type identification and cause.", registry);
  Family<Histogram>& interrogationF =
      family(prometheus::BuildHistogram(), "iec104_relay_interrogation_duration_seconds",
             "Time from an interrogation's activation to its termination, by kind (general, counter).", registry);
  Family<Counter>& commandsF = family(prometheus::BuildCounter(), "iec104_relay_command_outcomes_total",
                                      "Double commands by the confirmation they got.", registry);
  Family<Histogram>& platformLatencyF =
      family(prometheus::BuildHistogram(), "iec104_relay_platform_call_duration_seconds",
             "Platform calls from start to outcome, by service.", registry);
  Family<Counter>& platformErrorsF = family(prometheus::BuildCounter(), "iec104_relay_platform_call_errors_total",
                                            "Failed platform calls, by service and reason.", registry);
  Family<Counter>& queueReceivedF = family(prometheus::BuildCounter(), "iec104_relay_queue_messages_received_total",
                                           "Live data messages received from the broker.", registry);
  Family<Counter>& queueDecodedF = family(prometheus::BuildCounter(), "iec104_relay_queue_messages_decoded_total",
                                          "Live data messages decoded into the live value cache.", registry);
  Family<Counter>& queueDroppedF = family(prometheus::BuildCounter(), "iec104_relay_queue_messages_dropped_total",
                                          "Live data messages dropped, by reason.", registry);
  Family<Gauge>& liveAgeF =
      family(prometheus::BuildGauge(), "iec104_relay_live_value_age_seconds",
             "Seconds since the newest live value reached the cache (since the start while none has).", registry);
  Family<Gauge>& livePointsF = family(prometheus::BuildGauge(), "iec104_relay_live_cache_points",
                                      "Values held in the live value cache.", registry);
  Family<Counter>& eventsDroppedF = family(prometheus::BuildCounter(), "iec104_relay_event_buffer_dropped_total",
                                           "Changes dropped from a session's full event buffer.", registry);
  Family<Counter>& eventsResetF =
      family(prometheus::BuildCounter(), "iec104_relay_events_reset_total",
             "Time-tagged events dropped from a session's buffer by a reset process.", registry);
  Family<Counter>& deadbandSuppressedF =
      family(prometheus::BuildCounter(), "iec104_relay_deadband_suppressed_total",
             "Changes of measured values not sent spontaneously because they stayed within their deadband.", registry);
  Family<Gauge>& linkUpF = family(prometheus::BuildGauge(), "iec104_relay_link_up",
                                  "1 while the data relay link is up and its health check passes.", registry);
  Family<Gauge>& linkStreamsF = family(prometheus::BuildGauge(), "iec104_relay_link_streams_open",
                                       "Request streams open on the data relay link (2 when healthy).", registry);
  Family<Counter>& logDroppedF = family(prometheus::BuildCounter(), "iec104_relay_log_records_dropped_total",
                                        "Log records the logger could not write.", registry);

  // Adding a series here, before anything is counted, lets a scrape show it as 0 from the start.
  Gauge& sessionsOpen = sessionsOpenF.Add({});
  Counter& accepted = acceptedF.Add({});
  // SessionRefused indexes this with the number of the Refusal, so a new reason needs its entry at
  // the matching place and a larger array.
  std::array<Counter*, 5> refused{&refusedF.Add({{"reason", "accept_error"}}),
                                  &refusedF.Add({{"reason", "max_connections"}}),
                                  &refusedF.Add({{"reason", "not_allowed"}}), &refusedF.Add({{"reason", "tls"}}),
                                  &refusedF.Add({{"reason", "max_handshakes"}})};

  // I-frames by [direction][type slot][cause], created on first use; S and U frames up front.
  std::array<std::array<std::array<std::atomic<Counter*>, kCauseSlots>, kTypeSlots>, 2> iframes{};
  // Taken just to create a series on first use, for iframes and commandNegative alike; later
  // counts go through the atomic pointers without it.
  std::mutex iframeMu;
  std::array<Counter*, 2> sframes{};
  // A full 256 entries per direction, so that a control octet can be the index as it is, without a
  // range check.
  std::array<std::array<Counter*, 256>, 2> uframes{};

  std::array<Histogram*, 2> interrogation{&interrogationF.Add({{"kind", "general"}}, kInterrogationBuckets),
                                          &interrogationF.Add({{"kind", "counter"}}, kInterrogationBuckets)};

  Counter& commandPositive = commandsF.Add({{"outcome", "positive"}});
  Counter& commandPlatformError = commandsF.Add({{"outcome", "platform_error"}});
  Counter& commandDeadline = commandsF.Add({{"outcome", "deadline"}});
  std::array<std::atomic<Counter*>, kCauseSlots> commandNegative{};

  std::array<Histogram*, 2> platformLatency{&platformLatencyF.Add({{"service", "core"}}, kPlatformBuckets),
                                            &platformLatencyF.Add({{"service", "driver"}}, kPlatformBuckets)};
  // [service][failure]; index 0 (no failure) stays empty.
  std::array<std::array<Counter*, 6>, 2> platformErrors{};

  Counter& queueReceived = queueReceivedF.Add({});
  Counter& queueDecoded = queueDecodedF.Add({});
  std::array<Counter*, 2> queueDropped{&queueDroppedF.Add({{"reason", "topic"}}),
                                       &queueDroppedF.Add({{"reason", "payload"}})};
  // Kept as a raw tick count so that the decoding side can store it without a lock while a scrape
  // reads it.
  std::atomic<Clock::rep> newestLive{0};  // time of the newest stored value; 0 before the first
  Gauge& liveAge = liveAgeF.Add({});
  Gauge& livePoints = livePointsF.Add({});
  Counter& eventsDropped = eventsDroppedF.Add({});
  Counter& eventsReset = eventsResetF.Add({});
  Counter& deadbandSuppressed = deadbandSuppressedF.Add({});
  Gauge& linkUp = linkUpF.Add({});
  Gauge& linkStreams = linkStreamsF.Add({});
  Counter& logDropped = logDroppedF.Add({});
  Family<Gauge>& certificateExpiryF =
      family(prometheus::BuildGauge(), "iec104_relay_tls_certificate_expiry_seconds",
             "Seconds until the station's TLS certificate expires (negative once it has).", registry);

  std::mutex scrapeMu;  // one scrape at a time; guards the sources and the last totals
  // Indexed by Source. An empty function means that no source is set, and the scrape then leaves
  // that metric alone.
  std::array<std::function<double()>, 3> sources;
  std::function<std::vector<RedundancyGroupSample>()> redundancy;
  Gauge* certificateExpiry = nullptr;  // the series, while its source is set
  // The highest total taken over from the log source so far; the difference to it is what the
  // counter still has to gain.
  double logDroppedSeen = 0;

  Metrics() {
    for (int d = 0; d < 2; ++d) {
      Family<Counter>& f = d == 0 ? receivedF : sentF;
      sframes[d] = &f.Add({{"format", "S"}});
      // Every control octet resolves to one of seven series (the six functions and "other").
      for (int c = 0; c < 256; ++c) {
        // Octets with the same name ask for the same labels, and Add hands back the existing
        // series for those, so their entries point to one counter.
        uframes[d][c] = &f.Add({{"format", "U"}, {"type", uName(static_cast<uint8_t>(c))}});
      }
    }
    const char* services[] = {"core", "driver"};
    const char* reasons[] = {"", "client", "request", "deadline", "unsuccessful", "decode"};
    for (int s = 0; s < 2; ++s) {
      // Starts at 1 because index 0 stands for success, for which PlatformCall touches no error
      // series.
      for (int r = 1; r < 6; ++r)
        platformErrors[s][r] = &platformErrorsF.Add({{"service", services[s]}, {"reason", reasons[r]}});
    }
  }

  // Finds the counter for an I-frame, creating it on first use. Creating them all up front would
  // expose 2 x 57 x 64 slots' worth of series, most of them at 0 in a typical station.
  Counter& iframe(Direction d, uint8_t typeId, uint8_t cot) {
    const std::size_t t = kTypeSlot[typeId];
    // The upper two bits are the test and negative flags, not part of the cause: 0x47 is cause 7
    // with the negative flag and lands in the same slot as 0x07.
    const unsigned c = cot & 0x3F;
    auto& slot = iframes[static_cast<int>(d)][t][c];
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished counter behind it.
    if (Counter* p = slot.load(std::memory_order_acquire)) return *p;
    std::lock_guard lk(iframeMu);
    Family<Counter>& f = d == Direction::Received ? receivedF : sentF;
    // Two threads may both find the slot empty and get here one after the other. The second Add
    // has equal labels and returns the first one's counter, so no count is split. Undefined
    // causes, say 14 and 15, share a series in the same way.
    Counter* p = &f.Add({{"format", "I"}, {"type", typeLabel(t)}, {"cause", causeLabel(c)}});
    slot.store(p, std::memory_order_release);
    return *p;
  }

  // Works like iframe, with the cause alone as index. These series carry a cause label that the
  // other command outcomes do not have.
  Counter& negative(uint8_t cot) {
    const unsigned c = cot & 0x3F;
    auto& slot = commandNegative[c];
    if (Counter* p = slot.load(std::memory_order_acquire)) return *p;
    std::lock_guard lk(iframeMu);
    Counter* p = &commandsF.Add({{"outcome", "negative"}, {"cause", causeLabel(c)}});
    slot.store(p, std::memory_order_release);
    return *p;
  }
};

// Never destroyed: threads that outlive main (library threads, detached tasks) may still record.
Metrics& M() {
  // The language runs this initialiser once even when several threads arrive together, so
  // recording needs no set-up call.
  static Metrics* m = new Metrics();
  return *m;
}

}  // namespace

// Raises the open gauge as well, so an accepted session needs exactly one SessionClosed later. A
// refused connection goes to SessionRefused instead and must not be closed here.
void SessionAccepted() {
  Metrics& m = M();
  m.accepted.Increment();
  m.sessionsOpen.Increment();
}

void SessionClosed() { M().sessionsOpen.Decrement(); }

void SessionRefused(Refusal why) { M().refused[static_cast<std::size_t>(why)]->Increment(); }

void IFrame(Direction d, uint8_t typeId, uint8_t cot) { M().iframe(d, typeId, cot).Increment(); }

void SFrame(Direction d) { M().sframes[static_cast<int>(d)]->Increment(); }

void UFrame(Direction d, uint8_t control) { M().uframes[static_cast<int>(d)][control]->Increment(); }

// Sorts a raw frame by its first control octet. Bytes 0 and 1 are the start octet and the length,
// 2 to 5 the control field, 6 the type and 8 the cause. A frame shorter than 6 bytes has no
// complete control field and is not counted.
void CountFrame(Direction d, std::span<const uint8_t> frame) {
  constexpr std::size_t kControl = 2, kType = 6, kCause = 8;
  if (frame.size() < kControl + 4) return;
  const uint8_t c = frame[kControl];
  // A clear lowest bit marks an I-frame, the low bits 01 an S-frame and 11 a U-frame. For example
  // 0x07 ends in 11 and is counted as U with the type "startdt_act".
  if ((c & 0x01) == 0) {
    // An I-frame too short to hold its cause is left out, since reading index 8 needs at least 9
    // bytes.
    if (frame.size() > kCause) IFrame(d, frame[kType], frame[kCause]);
  } else if ((c & 0x03) == 0x01) {
    SFrame(d);
  } else {
    UFrame(d, c);
  }
}

void InterrogationDone(Interrogation kind, Clock::duration took) {
  M().interrogation[static_cast<int>(kind)]->Observe(seconds(took));
}

void CommandPositive() { M().commandPositive.Increment(); }
void CommandNegative(uint8_t cot) { M().negative(cot).Increment(); }
void CommandPlatformError() { M().commandPlatformError.Increment(); }
void CommandDeadline() { M().commandDeadline.Increment(); }

// The duration is recorded for failed calls too, so the latency histogram's count is the number of
// all calls and the error counters can be set against it.
void PlatformCall(PlatformService s, Clock::duration took, PlatformFailure failure) {
  Metrics& m = M();
  const auto si = static_cast<std::size_t>(s);
  m.platformLatency[si]->Observe(seconds(took));
  if (failure != PlatformFailure::None) m.platformErrors[si][static_cast<std::size_t>(failure)]->Increment();
}

void QueueReceived() { M().queueReceived.Increment(); }

void QueueDecoded(std::size_t storedValues) {
  Metrics& m = M();
  m.queueDecoded.Increment();
  // A message that stored no value is counted as decoded but does not make the live data look
  // fresh. Relaxed order is enough, because no other data is read on the strength of this time.
  if (storedValues > 0) m.newestLive.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void QueueDropped(QueueDrop why) { M().queueDropped[static_cast<std::size_t>(why)]->Increment(); }

void EventsDropped(uint64_t n) { M().eventsDropped.Increment(static_cast<double>(n)); }
void EventsReset(uint64_t n) { M().eventsReset.Increment(static_cast<double>(n)); }
void DeadbandSuppressed(uint64_t n) { M().deadbandSuppressed.Increment(static_cast<double>(n)); }

void LinkUp(bool up) { M().linkUp.Set(up ? 1 : 0); }

void LinkStreamOpened() { M().linkStreams.Increment(); }
void LinkStreamClosed() { M().linkStreams.Decrement(); }

// Sets or, with an empty function, clears a source. The lock keeps the callback from being
// replaced during a scrape. Exposition runs callbacks while holding the same non-recursive mutex,
// so a callback must not call SetSource, SetRedundancySource or Exposition.
void SetSource(Source s, std::function<double()> read) {
  Metrics& m = M();
  std::lock_guard lk(m.scrapeMu);
  if (s == Source::TlsCertificateExpiry) {
    // The expiry series exists just while it has a source; a constant 0 without TLS would read as
    // a certificate expiring now. Setting a second source keeps the series.
    if (read && !m.certificateExpiry) m.certificateExpiry = &m.certificateExpiryF.Add({});
    if (!read && m.certificateExpiry) {
      // Remove destroys the gauge, so the pointer is cleared with it and a later source gets a new
      // series.
      m.certificateExpiryF.Remove(m.certificateExpiry);
      m.certificateExpiry = nullptr;
    }
  }
  m.sources[static_cast<std::size_t>(s)] = std::move(read);
}

// An empty function takes the redundancy families out of the next scrape. The callback runs under
// scrapeMu, as those of SetSource do.
void SetRedundancySource(std::function<std::vector<RedundancyGroupSample>()> read) {
  Metrics& m = M();
  std::lock_guard lk(m.scrapeMu);
  m.redundancy = std::move(read);
}

namespace {

// The redundancy groups' families, made afresh at each scrape: connections come and go, and a
// series of one that has gone must not linger.
void appendRedundancy(const std::vector<RedundancyGroupSample>& groups, std::vector<prometheus::MetricFamily>& out) {
  using prometheus::ClientMetric;
  using prometheus::MetricFamily;
  using prometheus::MetricType;
  // These families bypass the registry, so name, help and type are filled in by hand as the
  // serializer expects them.
  auto fam = [](const char* name, const char* help, MetricType type) {
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
  };
  MetricFamily queued = fam("iec104_relay_redundancy_events_queued",
                            "Events of a redundancy group waiting or sent and not acknowledged.", MetricType::Gauge);
  MetricFamily resent =
      fam("iec104_relay_redundancy_events_resent_total",
          "Events a redundancy group sent again after the connection that carried them stopped.", MetricType::Counter);
  MetricFamily switchovers =
      fam("iec104_relay_redundancy_switchovers_total",
          "Times another connection of a redundancy group became its active one.", MetricType::Counter);
  MetricFamily active = fam("iec104_relay_redundancy_active_connection",
                            "1 for the connection a redundancy group's events go out on.", MetricType::Gauge);
  MetricFamily started =
      fam("iec104_relay_redundancy_connection_started",
          "Connections of redundancy groups: 1 while data transfer is started, 0 while stopped.", MetricType::Gauge);
  // The value has to go into the member that matches the family's type, which is why gauges and
  // counters have a helper each.
  auto gauge = [](std::vector<prometheus::ClientMetric::Label> labels, double v) {
    ClientMetric c;
    c.label = std::move(labels);
    c.gauge.value = v;
    return c;
  };
  auto counter = [](std::vector<prometheus::ClientMetric::Label> labels, double v) {
    ClientMetric c;
    c.label = std::move(labels);
    c.counter.value = v;
    return c;
  };
  for (const auto& g : groups) {
    queued.metric.push_back(gauge({{"group", g.group}}, g.queued));
    resent.metric.push_back(counter({{"group", g.group}}, g.resent));
    switchovers.metric.push_back(counter({{"group", g.group}}, g.switchovers));
    // A group without an active connection gets no sample here, as there is no address to label it
    // with.
    if (!g.active.empty()) active.metric.push_back(gauge({{"group", g.group}, {"address", g.active}}, 1));
    // Stopped connections are listed too, with 0, so a standby can be told from a connection that
    // has gone.
    for (const auto& [address, on] : g.connections) {
      started.metric.push_back(gauge({{"group", g.group}, {"address", address}}, on ? 1 : 0));
    }
  }
  // The pointers refer to the local families, so the move empties them without copying their
  // samples.
  for (auto* f : {&queued, &resent, &switchovers, &active, &started}) out.push_back(std::move(*f));
}

}  // namespace

// Brings the pulled values up to date and renders everything. The updates must precede Collect,
// which takes a snapshot: a gauge set after it would show up one scrape late.
std::string Exposition() {
  Metrics& m = M();
  std::lock_guard lk(m.scrapeMu);
  const Clock::rep newest = m.newestLive.load(std::memory_order_relaxed);
  // With no live value yet, the age counts from the start, so a feed that never delivers shows a
  // growing age and not 0.
  const Clock::time_point since = newest ? Clock::time_point(Clock::duration(newest)) : m.started;
  m.liveAge.Set(seconds(Clock::now() - since));
  if (auto& read = m.sources[static_cast<std::size_t>(Source::LiveCachePoints)]) m.livePoints.Set(read());
  if (auto& read = m.sources[static_cast<std::size_t>(Source::LogRecordsDropped)]) {
    // The source gives a running total; a counter only moves up.
    const double total = read();
    // With 5 seen, a total of 8 adds 3. Should the source then report 2, nothing is added and the
    // mark stays at 8, so the counter moves again once the total passes 8.
    if (total > m.logDroppedSeen) m.logDropped.Increment(total - m.logDroppedSeen);
    m.logDroppedSeen = std::max(m.logDroppedSeen, total);
  }
  // The pointer is set whenever this source is, because SetSource changes both under scrapeMu.
  if (auto& read = m.sources[static_cast<std::size_t>(Source::TlsCertificateExpiry)]) m.certificateExpiry->Set(read());
  std::vector<prometheus::MetricFamily> families = m.registry.Collect();
  // Appended to the collected copy and not registered, so these samples last for this one scrape.
  if (m.redundancy) appendRedundancy(m.redundancy(), families);
  std::ostringstream out;
  prometheus::TextSerializer{}.Serialize(out, families);
  return out.str();
}

}  // namespace relay::metrics
