// The link of one session: how the station numbers, acknowledges and supervises the frames of a
// master connection, and how it words the answers of the station services (it is their Reply).
// Two implementations, one per profile, chosen once when the session opens (MakeLink):
// - CompatibleLink: the station's own numbering from the master's sequence numbers, an S-frame
//   behind every request no service answers, STARTDT and TESTFR answered, nothing else.
// - StandardLink: the link layer of the standard (STARTDT/STOPDT, k and w, t1-t3), requests served
//   apart from the reader, spontaneous data.
// Every call is on the session's strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "iec104/apdu.h"
#include "service/reply.h"
#include "service/spontaneous.h"
#include "service/station_options.h"

namespace relay::service {

class Client;
class RedundancyGroup;
class Station;

// What the status page shows of a session's link.
struct LinkStatus {
  // Data transfer started (STARTDT confirmed and no STOPDT since; the compatible link: a
  // STARTDT act answered).
  bool started = false;
  // The windows of the standard link: I-frames sent and not acknowledged (of k), received and
  // not acknowledged (of w). The compatible link keeps none.
  bool windows = false;
  int unacknowledgedSent = 0, k = 0;
  int unacknowledgedReceived = 0, w = 0;
  // Spontaneous changes waiting to be sent, and those the session dropped because its buffer was
  // full.
  std::size_t eventsQueued = 0;
  uint64_t eventsDropped = 0;
};

// What the status page shows of one session.
struct SessionStatus {
  std::string address;  // the master's address and port
  Profile profile = Profile::Compatible;
  // The redundancy group the session belongs to; empty: none.
  std::string redundancyGroup;
  LinkStatus link;
  uint64_t framesIn = 0, framesOut = 0;
  std::chrono::system_clock::time_point connectedSince;
};

class Link : public Reply {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // A received frame: `body` is its control field and ASDU, `apdu` its decoding (none for an
  // I-frame whose ASDU the decoder refused but the station answers). An error ends the session.
  virtual asio::awaitable<Error> received(std::optional<iec104::APDU> apdu, std::span<const uint8_t> body) = 0;
  // N(R) and N(S) of the next frame sent, for the received-frame log line.
  virtual std::pair<int, int> numbers() const = 0;
  // Starts what the link runs beside the reader and writer; `self` keeps the session alive.
  virtual void run(const std::shared_ptr<Client>& self) = 0;
  // The session is ending: everything waiting in the link resumes and stops.
  virtual void stop() = 0;
  // Changes offered from any thread; dropped by a link that sends no spontaneous data.
  virtual void offer(std::shared_ptr<const std::vector<Event>> events) = 0;
  // A received frame whose log lines are written at debug level (the standard profile's
  // S-frames: a master acknowledging a stream of changes would otherwise fill the log).
  virtual bool routine(std::span<const uint8_t> /*body*/) const { return false; }
  // The redundancy group the session belongs to; empty for none.
  virtual std::string redundancyGroup() const { return {}; }
  // The longest a session may stay silent before its deadline closes it.
  virtual Duration idleLimit(Duration contextTimeout) const = 0;
  virtual LinkStatus status() const = 0;
};

// Whether the links of `settings` send spontaneous data (the service maps live changes to
// events only for them).
bool SendsChanges(const LinkSettings& settings);

// The link of `settings.profile` for `session`, serving requests through `station`.
// `group`: the redundancy group of a standard session (none outside every group).
std::unique_ptr<Link> MakeLink(const LinkSettings& settings, Client& session, Station& station,
                               std::shared_ptr<RedundancyGroup> group = {});

}  // namespace relay::service
