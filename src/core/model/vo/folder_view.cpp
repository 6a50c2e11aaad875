#include "core/model/vo/folder_view.h"

#include <algorithm>
#include <utility>

#include "core/common/natural_sort.h"

namespace vo {
namespace {

bool Before(const FolderViewItem& a, const FolderViewItem& b, bool reverse) {
  return reverse ? common::Compare(b.Name, a.Name) : common::Compare(a.Name, b.Name);
}

}  // namespace

bool FolderViewNaturalSort::Less(size_t i, size_t j) const { return Before(Data[i], Data[j], Reverse); }

void FolderViewNaturalSort::Swap(size_t i, size_t j) { std::swap(Data[i], Data[j]); }

void FolderViewNaturalSort::Sort() {
  // Merge sort: std::sort may run past the range when the order is not
  // transitive (over-long digit runs).
  std::stable_sort(Data.begin(), Data.end(),
                   [this](const FolderViewItem& a, const FolderViewItem& b) { return Before(a, b, Reverse); });
}

}  // namespace vo
