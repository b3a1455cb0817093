/*
 * Checks three small helpers against fixed results: digit packing, half-word swapping and integer
 * sorting. The first two return a Result, so success rows dereference it and failure rows compare
 * the exact error text. Sorting works in place and is also compared with std::sort.
 */
#include "utils/bcd.h"
#include "utils/byte_swap.h"
#include "utils/sort_int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace relay::utils {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Str2Bcd2byte, PacksDigitsHighNibbleFirst) {
  EXPECT_EQ(*str2Bcd2byte("1234"), (Bytes{0x12, 0x34}));
  EXPECT_EQ(*str2Bcd2byte("123"), (Bytes{0x01, 0x23}));
  EXPECT_EQ(*str2Bcd2byte("0"), (Bytes{0x00}));
  EXPECT_EQ(*str2Bcd2byte("9087654321"), (Bytes{0x90, 0x87, 0x65, 0x43, 0x21}));
  EXPECT_EQ(str2Bcd2byte("").error().text(), "Str2Bcd2byte传入字符串为空");
  // The error quotes the whole three-octet character, not just its first octet.
  EXPECT_EQ(str2Bcd2byte("1中").error().text(), "Atoi: parsing \"中\": invalid syntax");
  EXPECT_EQ(str2Bcd2byte("12 ").error().text(), "Atoi: parsing \" \": invalid syntax");
}

TEST(ByteSwap, SwapsHalvesAndDropsTail) {
  EXPECT_EQ(*byteSwap(Bytes{1, 2, 3, 4, 5}), (Bytes{3, 4, 1, 2}));
  EXPECT_EQ(*byteSwap(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{3, 4, 1, 2, 7, 8, 5, 6}));
  // Three octets hold no whole group, which succeeds with nothing, while an empty input is an
  // error.
  EXPECT_EQ(*byteSwap(Bytes{1, 2, 3}), Bytes{});
  EXPECT_EQ(byteSwap(Bytes{}).error().text(), "byteSwap,buffer为空");
}

TEST(SortInt, SortsAscendingInPlace) {
  std::vector<int64_t> small = {5, -3, 5, 0, 40446, -25089, 1};
  SortInt(small);
  EXPECT_EQ(small, (std::vector<int64_t>{-25089, -3, 0, 1, 5, 5, 40446}));

  std::vector<int64_t> none;
  SortInt(none);
  EXPECT_TRUE(none.empty());

  std::mt19937_64 rng(7);
  for (std::size_t n : {1u, 2u, 3u, 17u, 1000u}) {
    std::vector<int64_t> v(n);
    // Values fall in -25 to 24, so the 1000-element run must contain duplicates.
    for (auto& x : v) x = static_cast<int64_t>(rng() % 50) - 25;
    auto want = v;
    std::sort(want.begin(), want.end());
    SortInt(v);
    EXPECT_EQ(v, want) << n;
  }
}

}  // namespace
}  // namespace relay::utils
