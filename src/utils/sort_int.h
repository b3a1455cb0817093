// Ascending order of point numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace relay::utils {

// A list of integers seen through the three operations a sort needs.
class PairList {
 public:
  explicit PairList(std::span<int64_t> data) : data_(data) {}
  std::size_t Len() const { return data_.size(); }
  bool Less(std::size_t i, std::size_t j) const { return data_[i] < data_[j]; }
  void Swap(std::size_t i, std::size_t j) { std::swap(data_[i], data_[j]); }

 private:
  std::span<int64_t> data_;
};

// Sorts `baseData` ascending in place (not stable: equal values are indistinguishable).
void SortInt(std::span<int64_t> baseData);

}  // namespace relay::utils
