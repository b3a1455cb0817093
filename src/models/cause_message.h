// The cause-of-transmission texts that log lines quote for a received cause code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace relay::models {

// A read-only table from cause code to its text; a constant, so it is ready before any session
// exists and safe to read from every thread.
class CauseMessageTable {
 public:
  struct Entry {
    uint16_t code;
    std::string_view text;
  };

  // The text for `code`, or the empty text when the table has no entry for it. The code is
  // compared whole: a cause with its test, negative or originator bits set has no entry.
  std::string_view at(uint16_t code) const;
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  static constexpr std::array<Entry, 15> entries_{{
      {1, "周期、循环"},
      {2, "背景扫描"},
      {3, "突发"},
      {4, "初始化"},
      {5, "请求或被请求"},
      {6, "激活"},
      {7, "激活确认"},
      {8, "停止激活"},
      {9, "停止激活确认"},
      {10, "激活终止"},
      {21, "响应第1组召唤"},
      {44, "未知类型的标识"},
      {45, "未知的传送原因"},
      {46, "未知的应用服务数据单元公共地址"},
      {47, "未知信息对象地址"},
  }};
};

inline constexpr CauseMessageTable CauseMessageMapping{};

}  // namespace relay::models
