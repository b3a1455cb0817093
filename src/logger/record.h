// Record encoding: the JSON form, the key=value text form and the built-in plain form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace relay::logger::detail {

enum class RecordForm { Json, Text, Plain };

using SystemTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.999999999-07:00" (trailing fraction zeros dropped) in local time.
void appendTimeRFC3339Nano(std::string& out, SystemTime t);
// "2006-01-02T15:04:05.000-07:00" in local time.
void appendTimeRFC3339Milli(std::string& out, SystemTime t);
// "2006/01/02 15:04:05" in local time.
void appendTimePlain(std::string& out, SystemTime t);

std::string_view severityName(Severity s);

void appendJsonString(std::string& out, std::string_view s);
// Quotes a text value when it is empty or holds a blank, '=', '"' or a non-printable character.
void appendTextValue(std::string& out, std::string_view s);

// One whole record line, newline included. `extra` follows `attrs`.
std::string encodeRecord(RecordForm form, SystemTime t, Severity s, std::string_view msg,
                         const std::vector<Attr>* attrs, const std::vector<Attr>* extra);

}  // namespace relay::logger::detail
