#include "models/data_intake.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "json/json.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "numberx/numberx.h"

namespace relay::models {

namespace {

// A cursor over JSON text that accepts only the plain forms readPlainMessage takes; every false
// means "leave it to the standard decoder".
class PlainReader {
 public:
  explicit PlainReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool eat(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool next(char c) {
    space();
    return p_ != end_ && *p_ == c;
  }
  bool done() {
    space();
    return p_ == end_;
  }
  // A text without escapes, in printable ASCII.
  bool text(std::string_view& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }
  bool word(std::string_view w) {
    space();
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }
  // A number in JSON's grammar; `integral` when it has neither fraction nor exponent.
  bool number(std::string_view& out, bool& integral) {
    space();
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }
  const char* p_;
  const char* end_;
};

// An integer of at most 18 digits: exactly what the standard decoder reads from it.
bool plainInteger(std::string_view tok, int64_t& out) {
  const size_t digits = tok.size() - (tok[0] == '-' ? 1 : 0);
  if (digits > 18) return false;
  return std::from_chars(tok.data(), tok.data() + tok.size(), out).ec == std::errc{};
}

// A number as the standard decoder stores it in an untyped value (a double). Out-of-range
// numbers, and integers too long to be read exactly here, are left to it.
bool plainNumber(std::string_view tok, bool integral, double& out) {
  if (integral) {
    int64_t i = 0;
    if (!plainInteger(tok, i)) return false;
    out = static_cast<double>(i);
    return true;
  }
  const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out, std::chars_format::general);
  return ec == std::errc{} && end == tok.data() + tok.size();
}

// A scalar member value that is not used: a text, null, true, false or an integer.
bool skipScalar(PlainReader& r) {
  std::string_view tok;
  bool integral = false;
  if (r.next('"')) return r.text(tok);
  if (r.word("null") || r.word("true") || r.word("false")) return true;
  int64_t i = 0;
  return r.number(tok, integral) && integral && plainInteger(tok, i);
}

struct PlainField {
  std::string_view name;
  bool converts = false;
  double value = 0;
};

bool readPlainFields(PlainReader& r, std::vector<PlainField>& fields) {
  if (r.word("null")) return true;  // the standard decoder empties the map: no fields
  if (!r.eat('{')) return false;
  if (r.eat('}')) return true;
  do {
    PlainField f;
    if (!r.text(f.name) || !r.eat(':')) return false;
    std::string_view tok;
    bool integral = false;
    if (r.next('"')) {
      if (!r.text(tok)) return false;
      auto v = numberx::GetFloat(tok);
      f.converts = v.has_value();
      if (v) f.value = *v;
    } else if (r.word("true")) {
      f.converts = true, f.value = 1;
    } else if (r.word("false")) {
      f.converts = true, f.value = 0;
    } else if (r.word("null")) {
      f.converts = false;
    } else if (r.number(tok, integral)) {
      if (!plainNumber(tok, integral, f.value)) return false;
      f.converts = true;
    } else {
      return false;  // an object, an array, or not JSON
    }
    fields.push_back(f);
  } while (r.eat(','));
  return r.eat('}');
}

}  // namespace

bool readPlainMessage(std::string_view payload, PlainMessage& out) {
  out.Time = 0;
  out.Fields.clear();
  thread_local std::vector<PlainField> fields;
  fields.clear();
  PlainReader r(payload);
  if (!r.eat('{')) return false;
  enum : unsigned { kTime = 1, kFields = 2, kTableId = 4, kTableDataId = 8, kSource = 16 };
  unsigned seen = 0;
  if (!r.eat('}')) {
    do {
      std::string_view key;
      if (!r.text(key) || !r.eat(':')) return false;
      unsigned which = 0;
      if (key == "time") {
        which = kTime;
      } else if (key == "fields") {
        which = kFields;
      } else if (key == "tableId") {
        which = kTableId;
      } else if (key == "tableDataId") {
        which = kTableDataId;
      } else if (key == "source") {
        which = kSource;
      } else {
        return false;  // the standard decoder matches other spellings of the names
      }
      if (seen & which) return false;
      seen |= which;
      std::string_view tok;
      bool integral = false;
      switch (which) {
        case kTime:
          if (r.word("null")) break;  // leaves the time at 0
          if (!r.number(tok, integral) || !integral || !plainInteger(tok, out.Time)) return false;
          break;
        case kFields:
          if (!readPlainFields(r, fields)) return false;
          break;
        case kTableDataId:
          if (!skipScalar(r)) return false;
          break;
        default:  // tableId, source: texts
          if (!r.word("null") && !r.text(tok)) return false;
          break;
      }
    } while (r.eat(','));
    if (!r.eat('}')) return false;
  }
  if (!r.done()) return false;
  // The standard decoder fills a map: names in order, and a repeated name is its own affair.
  std::sort(fields.begin(), fields.end(), [](const PlainField& a, const PlainField& b) { return a.name < b.name; });
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0 && fields[i].name == fields[i - 1].name) return false;
    if (fields[i].converts) out.Fields.push_back({fields[i].name, fields[i].value});
  }
  return true;
}

void recDataHandle(ProjectCacheData& cache, std::size_t expected, const std::vector<std::string>& parts,
                   std::string_view payload, const ChangeSink& onChanges) {
  const auto arrived = std::chrono::system_clock::now();
  if (parts.size() != expected || expected < 3) {
    logger::Warnf("解析topic失败，topic长度为%d不等于%d", parts.size(), expected);
    metrics::QueueDropped(metrics::QueueDrop::Topic);
    return;
  }
  const std::string& dataId = parts[parts.size() - 1];
  const std::string& tableId = parts[parts.size() - 2];
  const std::string& projectId = parts[parts.size() - 3];

  // The message's time and its converted fields, by name: read directly when the message is
  // plain, otherwise through the configured decoder.
  thread_local PlainMessage plain;
  const bool isPlain = json::StandardUnmarshal() && readPlainMessage(payload, plain);
  DataMessage msg;
  if (!isPlain) {
    if (Error err = json::Unmarshal(payload, msg)) {
      logger::Warnf("接收的数据解序列化失败:%s", err);
      metrics::QueueDropped(metrics::QueueDrop::Payload);
      return;
    }
    plain.Time = msg.Time;
    plain.Fields.clear();
    for (const auto& [field, raw] : msg.Fields) {
      if (auto value = numberx::GetFloat(raw)) plain.Fields.push_back({field, *value});
    }
  }

  std::size_t stored = 0;
  // The record is looked up once per message, and only once a field has a value to store.
  std::vector<GeneralTagInfo> changed;
  std::shared_ptr<DeviceCacheData> record;
  std::string field;
  for (const auto& f : plain.Fields) {
    if (!record) record = cache.Get(projectId)->Get(tableId)->Get(dataId);
    field.assign(f.Name);
    GeneralTagInfo info{dataId, field, tableId, plain.Time, f.Value, false};
    if (!onChanges) {
      record->SetTag(field, std::move(info));
    } else if (record->UpdateTag(field, info)) {
      changed.push_back(std::move(info));
    }
    ++stored;
  }
  metrics::QueueDecoded(stored);
  if (!changed.empty()) {
    onChanges(changed, std::chrono::duration_cast<std::chrono::milliseconds>(arrived.time_since_epoch()).count());
  }
}

}  // namespace relay::models
