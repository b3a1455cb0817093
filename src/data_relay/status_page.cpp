/*
 * Renders the same status tables twice, as JSON and as an HTML page, from the rows and time the
 * caller passes in. Both renderers walk the columns of each table and turn each cell into output
 * through their own converter, jsonValue or htmlValue. They round quantities to three decimals and
 * treat a row shorter than the column list as ending in empty cells, so the two views agree.
 */
#include "data_relay/status_page.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace relay::data_relay {

namespace {

// The fixed three decimals guarantee a point in the text, so stripping zeros stops there at the
// latest: 100 becomes "100.000", then "100.", then "100".
std::string number(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", d);
  std::string s = buf;
  // 1.500 -> 1.5, 2.000 -> 2
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

nlohmann::ordered_json jsonValue(const diag::Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  // Quantities to the millisecond, as the page shows them.
  if (const double* d = std::get_if<double>(&v)) {
    // JSON has no NaN or infinity; null matches what number() prints on the page.
    if (!std::isfinite(*d)) return nullptr;
    return std::round(*d * 1000) / 1000;
  }
  if (const std::string* t = std::get_if<std::string>(&v)) return *t;
  return nullptr;
}

// Works in one pass over the input, so the "&" of an inserted entity is not escaped again. Quotes
// are covered because the result also goes into an attribute value.
std::string escapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string htmlValue(const diag::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<span class=\"none\">none</span>";
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "yes" : "no";
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const double* d = std::get_if<double>(&v)) return number(*d);
  // The branches above have taken the other alternatives; std::get would throw on anything but a
  // string here.
  return escapeHtml(std::get<std::string>(v));
}

}  // namespace

std::string StatusJson(const std::vector<diag::Table>& tables, std::chrono::system_clock::time_point now) {
  // The ordered type keeps insertion order, so generatedAt comes first and columns keep their
  // table order.
  nlohmann::ordered_json out;
  out["generatedAt"] = diag::UtcText(now);
  for (const auto& t : tables) {
    // Assigning an array first makes a table without rows come out as [] and not null. The
    // reference is used only within this pass, since adding the next key to the object may move
    // its elements.
    auto& rows = out[t.key] = nlohmann::ordered_json::array();
    for (const auto& row : t.rows) {
      nlohmann::ordered_json r = nlohmann::ordered_json::object();
      // Driven by the columns: missing cells become null, and cells beyond the last column are
      // left out.
      for (std::size_t c = 0; c < t.columns.size(); ++c) r[t.columns[c]] = c < row.size() ? jsonValue(row[c]) : nullptr;
      rows.push_back(std::move(r));
    }
  }
  // Text that is not UTF-8 (a name in a service document) is replaced, never sent as it is.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string StatusHtml(const std::vector<diag::Table>& tables, std::chrono::system_clock::time_point now) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"10\">\n<title>iec104-relay status</title>\n"
      "<style>\n"
      "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
      "table{border-collapse:collapse;margin-bottom:1.5em}\n"
      "th,td{border:1px solid #bbb;padding:.25em .6em;text-align:left;white-space:nowrap}\n"
      "th{background:#eee}\n"
      ".none{color:#888}\n"
      "</style>\n</head>\n<body>\n<h1>iec104-relay status</h1>\n";
  out += "<p>Generated at " + escapeHtml(diag::UtcText(now)) +
         " (refreshed every 10 s; the same as JSON at <a href=\"/status.json\">/status.json</a>)</p>\n";
  for (const auto& t : tables) {
    out += "<h2 id=\"" + escapeHtml(t.key) + "\">" + escapeHtml(t.title) + "</h2>\n";
    // A table without rows keeps its heading but gets no column header.
    if (t.rows.empty()) {
      out += "<p class=\"none\">none</p>\n";
      continue;
    }
    out += "<table>\n<tr>";
    for (const auto& c : t.columns) out += "<th>" + escapeHtml(c) + "</th>";
    out += "</tr>\n";
    for (const auto& row : t.rows) {
      out += "<tr>";
      for (std::size_t c = 0; c < t.columns.size(); ++c) {
        out += "<td>" + htmlValue(c < row.size() ? row[c] : diag::Value{}) + "</td>";
      }
      out += "</tr>\n";
    }
    out += "</table>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace relay::data_relay
