#include "data_relay/status_page.h"

#include <cmath>
#include <cstdio>

namespace relay::data_relay {

namespace {

void jsonString(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(u));
          out += esc;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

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

void jsonValue(std::string& out, const diag::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const double* d = std::get_if<double>(&v)) {
    out += number(*d);
  } else {
    jsonString(out, std::get<std::string>(v));
  }
}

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
  return escapeHtml(std::get<std::string>(v));
}

}  // namespace

std::string StatusJson(const std::vector<diag::Table>& tables, std::chrono::system_clock::time_point now) {
  std::string out = "{\"generatedAt\":";
  jsonString(out, diag::UtcText(now));
  for (const auto& t : tables) {
    out += ',';
    jsonString(out, t.key);
    out += ":[";
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      if (r) out += ',';
      out += '{';
      for (std::size_t c = 0; c < t.columns.size(); ++c) {
        if (c) out += ',';
        jsonString(out, t.columns[c]);
        out += ':';
        jsonValue(out, c < t.rows[r].size() ? t.rows[r][c] : diag::Value{});
      }
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
  return out;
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
