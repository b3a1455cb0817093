#include "base/diagnostics.h"

#include <deque>
#include <map>
#include <mutex>

namespace relay::diag {

namespace {

constexpr std::size_t kRing = 200;

struct State {
  std::mutex mu;
  std::map<std::string, std::function<std::string()>> providers;
  std::deque<Entry> requests;
  std::deque<Entry> events;
};

State& state() {
  static State* s = new State();  // outlives every thread that may still record
  return *s;
}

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
  return {state().requests.begin(), state().requests.end()};
}

std::vector<Entry> Events() {
  std::lock_guard lk(state().mu);
  return {state().events.begin(), state().events.end()};
}

}  // namespace relay::diag
