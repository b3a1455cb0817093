// Information-object elements: little-endian fields and CP56Time2a, read from bounded views and
// appended to a frame octet by octet.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace relay::iec104 {

inline void putU8(std::vector<uint8_t>& f, uint8_t v) { f.push_back(v); }
inline void putU16LE(std::vector<uint8_t>& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v));
  f.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putU24LE(std::vector<uint8_t>& f, uint32_t v) {
  putU16LE(f, static_cast<uint16_t>(v));
  f.push_back(static_cast<uint8_t>(v >> 16));
}
inline void putU32LE(std::vector<uint8_t>& f, uint32_t v) {
  putU16LE(f, static_cast<uint16_t>(v));
  putU16LE(f, static_cast<uint16_t>(v >> 16));
}
inline void putF32LE(std::vector<uint8_t>& f, float v) { putU32LE(f, std::bit_cast<uint32_t>(v)); }

// Readers; the caller has checked that the octets exist.
inline uint32_t getU16LE(std::span<const uint8_t> a, std::size_t at) { return a[at] | (uint32_t{a[at + 1]} << 8); }
inline uint32_t getU24LE(std::span<const uint8_t> a, std::size_t at) {
  return getU16LE(a, at) | (uint32_t{a[at + 2]} << 16);
}
inline uint32_t getU32LE(std::span<const uint8_t> a, std::size_t at) {
  return getU16LE(a, at) | (getU16LE(a, at + 2) << 16);
}

// CP56Time2a as its fields. Which calendar the fields are in (local or UTC) is the sender's
// choice; the encoding does not say.
struct CP56Time2a {
  uint16_t milliseconds = 0;  // 0..59999, seconds included
  uint8_t minute = 0;         // 0..59
  bool invalid = false;       // IV
  uint8_t hour = 0;           // 0..23
  bool summerTime = false;    // SU
  uint8_t day = 1;            // 1..31
  uint8_t weekday = 0;        // 1..7, 0 unused
  uint8_t month = 1;          // 1..12
  uint8_t year = 0;           // 0..99

  // Every field inside its range.
  bool valid() const {
    return milliseconds <= 59999 && minute <= 59 && hour <= 23 && day >= 1 && day <= 31 && weekday <= 7 && month >= 1 &&
           month <= 12 && year <= 99;
  }
};

inline constexpr std::size_t kCP56Octets = 7;

// Exactly seven octets; reserved bits are ignored.
inline CP56Time2a readCP56Time2a(std::span<const uint8_t> b) {
  CP56Time2a t;
  t.milliseconds = static_cast<uint16_t>(getU16LE(b, 0));
  t.minute = b[2] & 0x3F;
  t.invalid = (b[2] & 0x80) != 0;
  t.hour = b[3] & 0x1F;
  t.summerTime = (b[3] & 0x80) != 0;
  t.day = b[4] & 0x1F;
  t.weekday = static_cast<uint8_t>(b[4] >> 5);
  t.month = b[5] & 0x0F;
  t.year = b[6] & 0x7F;
  return t;
}

inline void putCP56Time2a(std::vector<uint8_t>& f, const CP56Time2a& t) {
  putU16LE(f, t.milliseconds);
  putU8(f, static_cast<uint8_t>((t.minute & 0x3F) | (t.invalid ? 0x80 : 0)));
  putU8(f, static_cast<uint8_t>((t.hour & 0x1F) | (t.summerTime ? 0x80 : 0)));
  putU8(f, static_cast<uint8_t>((t.day & 0x1F) | ((t.weekday & 0x07) << 5)));
  putU8(f, t.month & 0x0F);
  putU8(f, t.year & 0x7F);
}

// The Unix time in milliseconds of a time tag read as UTC in 2000..2099 (the weekday, SU and IV
// are not read). For fields that name a date; command.cpp checks a master's tag first.
inline int64_t unixMillisFromCP56(const CP56Time2a& t) {
  using namespace std::chrono;
  const sys_time<milliseconds> at = sys_days{year{2000 + t.year} / t.month / t.day} + hours{t.hour} +
                                    minutes{t.minute} + milliseconds{t.milliseconds};
  return at.time_since_epoch().count();
}

// The UTC calendar fields of a Unix time in milliseconds (SU clear, IV clear, weekday 1 Monday ..
// 7 Sunday). Years outside 2000..2099 keep only their last two digits, as the field holds.
inline CP56Time2a cp56FromUnixMillis(int64_t unixMillis) {
  using namespace std::chrono;
  const sys_time<milliseconds> tp{milliseconds{unixMillis}};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{tp - day};
  CP56Time2a t;
  t.milliseconds = static_cast<uint16_t>(hms.seconds().count() * 1000 + hms.subseconds().count());
  t.minute = static_cast<uint8_t>(hms.minutes().count());
  t.hour = static_cast<uint8_t>(hms.hours().count());
  t.day = static_cast<uint8_t>(static_cast<unsigned>(ymd.day()));
  t.weekday = static_cast<uint8_t>(weekday{day}.iso_encoding());
  t.month = static_cast<uint8_t>(static_cast<unsigned>(ymd.month()));
  t.year = static_cast<uint8_t>(((static_cast<int>(ymd.year()) % 100) + 100) % 100);
  return t;
}

}  // namespace relay::iec104
