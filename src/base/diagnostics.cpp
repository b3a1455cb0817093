/*
 * Keeps a process-wide store of diagnostic providers, named actions and two bounded logs of recent
 * entries, all in one State behind one mutex. Snapshot, Status and RunAction copy the stored
 * functions under the lock and call them after releasing it, so a provider or action may itself
 * call into this store. In return, a function can still be running after it was unregistered, and
 * what it captures must live long enough for that.
 */
#include "base/diagnostics.h"

#include <ctime>
#include <deque>
#include <map>
#include <mutex>

namespace relay::diag {

namespace {

// Applies to requests and events separately, so a burst of one does not push out the other.
constexpr std::size_t kRing = 200;

struct State {
  std::mutex mu;
  std::map<std::string, std::function<std::string()>> providers;
  std::deque<Entry> requests;
  std::deque<Entry> events;
  // A vector rather than a map, so Status lists tables in the order of registration, while
  // Snapshot is sorted by name.
  std::vector<std::pair<std::string, std::function<std::vector<Table>()>>> status;
  std::map<std::string, std::function<ActionResult(const std::string&)>> actions;
};

State& state() {
  static State* s = new State();  // outlives every thread that may still record
  return *s;
}

// The caller must hold the mutex. The 201st entry is added first and then the oldest dropped,
// which brings the ring back to 200.
void push(std::deque<Entry>& ring, Entry e) {
  ring.push_back(std::move(e));
  if (ring.size() > kRing) ring.pop_front();
}

}  // namespace

void Register(const std::string& name, std::function<std::string()> provider) {
  std::lock_guard lk(state().mu);
  state().providers[name] = std::move(provider);
}

void Unregister(const std::string& name) {
  std::lock_guard lk(state().mu);
  state().providers.erase(name);
}

std::vector<std::pair<std::string, std::string>> Snapshot() {
  std::map<std::string, std::function<std::string()>> copy;
  {
    std::lock_guard lk(state().mu);
    copy = state().providers;
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(copy.size());
  for (auto& [name, fn] : copy) out.emplace_back(name, fn());  // outside the lock: providers take their own
  return out;
}

void RecordRequest(std::string family, std::string text, bool failed) {
  // Built before locking to keep the locked part short; entries from parallel threads may
  // therefore sit slightly out of time order.
  Entry e{std::chrono::system_clock::now(), std::move(family), std::move(text), failed};
  std::lock_guard lk(state().mu);
  push(state().requests, std::move(e));
}

void RecordEvent(std::string family, std::string text, bool failed) {
  Entry e{std::chrono::system_clock::now(), std::move(family), std::move(text), failed};
  std::lock_guard lk(state().mu);
  push(state().events, std::move(e));
}

std::vector<Entry> Requests() {
  std::lock_guard lk(state().mu);
  // The copy, oldest entry first, is complete before the lock is released.
  return {state().requests.begin(), state().requests.end()};
}

std::vector<Entry> Events() {
  std::lock_guard lk(state().mu);
  return {state().events.begin(), state().events.end()};
}

void RegisterStatus(const std::string& name, std::function<std::vector<Table>()> provider) {
  std::lock_guard lk(state().mu);
  for (auto& [n, fn] : state().status) {
    if (n == name) {
      // Replaced in place, so a provider registered again keeps its position.
      fn = std::move(provider);
      return;
    }
  }
  state().status.emplace_back(name, std::move(provider));
}

void UnregisterStatus(const std::string& name) {
  std::lock_guard lk(state().mu);
  std::erase_if(state().status, [&](const auto& e) { return e.first == name; });
}

std::vector<Table> Status() {
  std::vector<std::pair<std::string, std::function<std::vector<Table>()>>> copy;
  {
    std::lock_guard lk(state().mu);
    copy = state().status;
  }
  std::vector<Table> out;
  for (auto& [name, fn] : copy) {
    // The returned vector lives until the loop ends, so its tables can be moved out.
    for (auto& t : fn()) out.push_back(std::move(t));
  }
  return out;
}

void RegisterAction(const std::string& name, std::function<ActionResult(const std::string& arg)> action) {
  std::lock_guard lk(state().mu);
  state().actions[name] = std::move(action);
}

void UnregisterAction(const std::string& name) {
  std::lock_guard lk(state().mu);
  state().actions.erase(name);
}

std::optional<ActionResult> RunAction(const std::string& name, const std::string& arg) {
  std::function<ActionResult(const std::string&)> action;
  {
    std::lock_guard lk(state().mu);
    auto it = state().actions.find(name);
    // nullopt means that the name is unknown; a failing action reports through its own result.
    if (it == state().actions.end()) return std::nullopt;
    action = it->second;
  }
  return action(arg);
}

// Gives whole seconds, for example "1970-01-01T00:00:00Z" for the epoch. With a four-digit year
// that is 20 characters plus the terminator, well within the buffer. gmtime_r fills the local tm,
// so parallel calls do not share a result.
std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace relay::diag
