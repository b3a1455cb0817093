// The process's metrics, in the Prometheus text exposition format.
//
// One registry per process holds every family, all named "iec104_relay_..." and all created on
// the first call of any function here. The recording functions are cheap enough for every frame:
// each resolves its series through a fixed table (no map look-up, no text built) and adds to an
// atomic. Label values come from small closed sets (directions, formats, the type
// identifications and causes the standard defines, reasons), never from points, addresses or
// peers, so the number of series stays bounded whatever masters send.
//
// Every function may be called from any thread. Nothing here depends on the modules that record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace relay::metrics {

using Clock = std::chrono::steady_clock;

// ---- IEC 104 sessions

// Why a connection was closed before it became a session.
enum class Refusal : uint8_t {
  AcceptFailed,       // the accept itself failed (descriptors exhausted, ...): "accept_error"
  TooMany,            // the connection limit was reached: "max_connections"
  NotAllowed,         // the peer's address is not allowed: "not_allowed"
  Tls,                // the TLS handshake or the peer's certificate failed: "tls"
  TooManyHandshakes,  // the limit of TLS handshakes in progress was reached: "max_handshakes"
};

// A connection became a session: counts it accepted and open.
void SessionAccepted();
// A session ended (once per accepted session).
void SessionClosed();
void SessionRefused(Refusal why);

// ---- IEC 104 frames

enum class Direction : uint8_t { Received, Sent };

// An I-frame carrying an ASDU of `typeId` with the cause of transmission octet `cot`; only the
// cause's six bits count (the P/N and test bits do not). Types and causes the standard does not
// define are counted under "other".
void IFrame(Direction d, uint8_t typeId, uint8_t cot);
void SFrame(Direction d);
// A U-frame with the first control octet `control` (0x07 STARTDT act, 0x0B STARTDT con, ...).
void UFrame(Direction d, uint8_t control);
// One whole frame as it travels (start octet, length, four control octets, ASDU), counted as one
// of the above by its control field. Octets too short to hold their format are not counted.
void CountFrame(Direction d, std::span<const uint8_t> frame);

// ---- application services

enum class Interrogation : uint8_t { General, Counter };
// One interrogation answered, from the master's activation to the activation termination.
void InterrogationDone(Interrogation kind, Clock::duration took);

// The confirmation a double command got.
void CommandPositive();
// A negative confirmation with the cause of transmission `cot` (six bits count, as for frames).
void CommandNegative(uint8_t cot);
// The platform refused or failed the command.
void CommandPlatformError();
// The platform did not answer within the command's deadline.
void CommandDeadline();

// ---- platform calls

enum class PlatformService : uint8_t {
  Core,    // the latest-data query
  Driver,  // the command call
};
enum class PlatformFailure : uint8_t {
  None,
  Client,        // no connection or request could be made: "client"
  Request,       // the call failed on the way: "request"
  Deadline,      // the call's deadline passed: "deadline"
  Unsuccessful,  // the platform answered with status false: "unsuccessful"
  Decode,        // the answer could not be decoded: "decode"
};
// One call to the platform: how long it took until its outcome, and its failure if any.
void PlatformCall(PlatformService s, Clock::duration took, PlatformFailure failure);

// ---- live data from the queue

// A message arrived from the broker (before any decoding).
void QueueReceived();
// A message was decoded into the live value cache; `storedValues` is how many of its fields were
// stored (when at least one was, the newest live value's age starts again at 0).
void QueueDecoded(std::size_t storedValues);
enum class QueueDrop : uint8_t {
  Topic,    // the topic does not name a project, table and record: "topic"
  Payload,  // the payload is not a live data message: "payload"
};
void QueueDropped(QueueDrop why);

// Changes that a session could not keep while it could not send (its event buffer was full).
void EventsDropped(uint64_t n);
// Time-tagged events that a reset process (QRP 2) dropped from a session's event buffer.
void EventsReset(uint64_t n);
// Changes of measured values not sent spontaneously because they stayed within their deadband.
void DeadbandSuppressed(uint64_t n);

// ---- data relay link

// Whether the link to the data relay service is up (channel open and the health check passing).
void LinkUp(bool up);
// A request stream of the link opened or ended (the gauge counts those open: 2 when healthy).
void LinkStreamOpened();
void LinkStreamClosed();

// ---- values computed when scraped

enum class Source : uint8_t {
  LiveCachePoints,    // gauge: values held in the live value cache
  LogRecordsDropped,  // counter: log records the logger could not write (a running total)
  // gauge iec104_relay_tls_certificate_expiry_seconds: seconds until the station's TLS
  // certificate expires (negative once it has); the series exists only while a source is set.
  TlsCertificateExpiry,
};
// Sets (or, with an empty function, clears) the function that gives a value at each scrape. It
// runs on the scraping thread and must be safe there; it must not call SetSource.
void SetSource(Source s, std::function<double()> read);

// What one redundancy group shows at a scrape. The groups are the configured ones and their
// connections are bounded by the session limit, so their names and addresses may be labels.
struct RedundancyGroupSample {
  std::string group;
  double queued = 0;       // events waiting or sent and not acknowledged
  double resent = 0;       // events sent again after a switchover or a lost link (running total)
  double switchovers = 0;  // running total
  std::string active;      // the active connection's address; empty: none
  // Every connection of the group: its address and whether data transfer is started.
  std::vector<std::pair<std::string, bool>> connections;
};
// Sets (or, with an empty function, clears) what gives the redundancy groups at each scrape:
// iec104_relay_redundancy_events_queued{group}, ..._events_resent_total{group},
// ..._switchovers_total{group}, ..._active_connection{group,address} (1, only while one is active)
// and iec104_relay_redundancy_connection_started{group,address} (1 started, 0 stopped).
void SetRedundancySource(std::function<std::vector<RedundancyGroupSample>()> read);

// The text exposition of every family, after reading the sources.
std::string Exposition();

}  // namespace relay::metrics
