// Process-wide diagnostics: what the diagnostics endpoint shows about a running instance.
//
// Modules register named providers (open sessions, cache sizes, link state) that render a short
// text on demand, and record recent requests and events into bounded rings. Everything here is
// safe from any thread and cheap when nobody looks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace relay::diag {

// Registers (or replaces) a provider shown under `name`.
void Register(const std::string& name, std::function<std::string()> provider);
void Unregister(const std::string& name);
// Every provider's current text, sorted by name.
std::vector<std::pair<std::string, std::string>> Snapshot();

struct Entry {
  std::chrono::system_clock::time_point time;
  std::string family;  // who recorded it ("start", "httpProxy", "link", ...)
  std::string text;
  bool failed = false;
};

// Recent requests handled (the last 200 are kept).
void RecordRequest(std::string family, std::string text, bool failed);
// Recent life-cycle events of long-lived objects (the last 200 are kept).
void RecordEvent(std::string family, std::string text, bool failed = false);
std::vector<Entry> Requests();
std::vector<Entry> Events();

}  // namespace relay::diag
