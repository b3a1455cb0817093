// Process-wide diagnostics: what the diagnostics endpoint shows about a running instance.
//
// Modules register named providers (open sessions, cache sizes, link state) that render a short
// text on demand, and record recent requests and events into bounded rings. Everything here is
// safe from any thread and cheap when nobody looks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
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

// ---- the status page: what the instance serves, at a glance

// One cell: empty (nothing to show: "none", JSON null), a flag, a count, a quantity or a text.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

// One table of the status page. In its JSON form the table is the member `key` of the page's
// object, an array with one object per row whose members are the columns.
struct Table {
  std::string key;    // "sessions"
  std::string title;  // the heading on the page
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;  // each as long as `columns`
};

// Registers (or replaces) a provider of status tables under `name`; the page shows the
// providers in the order of their first registration.
void RegisterStatus(const std::string& name, std::function<std::vector<Table>()> provider);
void UnregisterStatus(const std::string& name);
// Every provider's tables, in registration order. Providers run outside the registry's lock.
std::vector<Table> Status();
// ---- operator actions the diagnostics endpoint offers ("/debug/capture")

struct ActionResult {
  bool ok = true;    // false: the action was refused (the text says why)
  std::string text;  // what the endpoint answers
};
// Registers (or replaces) the action `name`; `arg` is what the operator asked ("" to show the
// state only).
void RegisterAction(const std::string& name, std::function<ActionResult(const std::string& arg)> action);
void UnregisterAction(const std::string& name);
// Runs the action outside the registry's lock; none when no such action is registered.
std::optional<ActionResult> RunAction(const std::string& name, const std::string& arg);

// A time as the status page shows it: "2026-12-17T01:02:03Z" (UTC, whole seconds).
std::string UtcText(std::chrono::system_clock::time_point t);

}  // namespace relay::diag
