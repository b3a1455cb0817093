// The status page of the diagnostics endpoint: the registered status tables (base/diagnostics.h)
// as one HTML page with no external assets ("/status") and as JSON ("/status.json").
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/diagnostics.h"

namespace relay::data_relay {

// {"generatedAt":"2026-12-17T01:02:03Z","<key>":[{"<column>":<value>,...},...],...}: empty cells
// are null, flags true/false, counts and quantities numbers, texts strings.
std::string StatusJson(const std::vector<diag::Table>& tables, std::chrono::system_clock::time_point now);
// A self-contained HTML page (inline style, no script, no external resource) with one table per
// status table; empty cells read "none", every text is escaped.
std::string StatusHtml(const std::vector<diag::Table>& tables, std::chrono::system_clock::time_point now);

}  // namespace relay::data_relay
