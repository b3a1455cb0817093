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
#include <memory>
#include <optional>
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
class Station;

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
  // The longest a session may stay silent before its deadline closes it.
  virtual Duration idleLimit(Duration contextTimeout) const = 0;
};

// Whether the links of `settings` send spontaneous data (the service maps live changes to
// events only for them).
bool SendsChanges(const LinkSettings& settings);

// The link of `settings.profile` for `session`, serving requests through `station`.
std::unique_ptr<Link> MakeLink(const LinkSettings& settings, Client& session, Station& station);

}  // namespace relay::service
