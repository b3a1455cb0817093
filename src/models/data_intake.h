// Intake of one live data message into the live value cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/live_cache.h"

namespace relay::models {

// Stores the fields of one message received on data/<project>/<table>/<record> into `cache`.
// `parts` is the topic split into at most `expected` parts and must hold exactly `expected`
// (the last three are project, table and record id). Every field whose value converts to a
// number is stored with the message's time and Off false, replacing what was there whatever its
// time; fields that do not convert are skipped. A topic of another length or a payload that is
// not a message is logged at warning level and dropped. Safe to call from many threads at once.
//
// `onChanges`, when set, is called once per message after the cache is written (no cache lock
// held) with the stored values that changed what the cache held (new, another value, or topical
// again after a lost connection) and the message's arrival time in Unix milliseconds.
// Messages are decoded by the configured JSON decoder, except that a message in the plain shape
// the platform publishes is read directly (see `readPlainMessage`), with the same outcome.
using ChangeSink = std::function<void(std::vector<GeneralTagInfo>& changed, int64_t arrivalMillis)>;
void recDataHandle(ProjectCacheData& cache, std::size_t expected, const std::vector<std::string>& parts,
                   std::string_view payload, const ChangeSink& onChanges = {});

// A live data message read without building a document: its time and each field's value as
// GetFloat converts it (fields whose value does not convert are left out), fields in name order.
// Names point into the payload.
struct PlainMessage {
  int64_t Time = 0;
  struct Field {
    std::string_view Name;
    double Value = 0;
  };
  std::vector<Field> Fields;
};
// Reads `payload` into `out` when it is a message the standard decoder decodes without error and
// in the plain shape: one JSON object with no key other than "time", "fields", "tableId",
// "tableDataId" and "source", each at most once; "time" an integer or null; "tableId" and
// "source" texts or null; "tableDataId" a scalar; "fields" null or an object of distinct names
// with scalar values; texts without escapes and in ASCII. Anything else returns false, with `out`
// unspecified, and is left to the standard decoder (which also words every error).
bool readPlainMessage(std::string_view payload, PlainMessage& out);

}  // namespace relay::models
