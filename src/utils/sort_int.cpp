#include "utils/sort_int.h"

namespace relay::utils {
namespace {

// Heap sort over the Len/Less/Swap view: in place, O(n log n), no recursion.
void siftDown(PairList& l, std::size_t root, std::size_t end) {
  for (;;) {
    std::size_t child = 2 * root + 1;
    if (child >= end) return;
    if (child + 1 < end && l.Less(child, child + 1)) ++child;
    if (!l.Less(root, child)) return;
    l.Swap(root, child);
    root = child;
  }
}

}  // namespace

void SortInt(std::span<int64_t> baseData) {
  PairList l(baseData);
  const std::size_t n = l.Len();
  for (std::size_t i = n / 2; i-- > 0;) siftDown(l, i, n);
  for (std::size_t end = n; end > 1; --end) {
    l.Swap(0, end - 1);
    siftDown(l, 0, end - 1);
  }
}

}  // namespace relay::utils
