#include "models/cause_message.h"

#include <gtest/gtest.h>

namespace relay::models {
namespace {

TEST(CauseMessageMapping, KnownCodesAndGaps) {
  EXPECT_EQ(CauseMessageMapping.size(), 15u);
  EXPECT_EQ(CauseMessageMapping.at(7), "激活确认");
  EXPECT_EQ(CauseMessageMapping.at(10), "激活终止");
  EXPECT_EQ(CauseMessageMapping.at(21), "响应第1组召唤");
  EXPECT_EQ(CauseMessageMapping.at(47), "未知信息对象地址");
  // Codes the table lacks, including a known code with the negative bit or an originator set.
  for (uint16_t code : {0, 11, 20, 48, 0x47, 0x0106}) {
    EXPECT_EQ(CauseMessageMapping.at(code), "") << code;
  }
}

}  // namespace
}  // namespace relay::models
