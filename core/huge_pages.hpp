// Advice to the kernel that a large, freshly reserved range of memory be backed by huge pages
// when it is first touched, as NumPy asks for its own large arrays. Faulting in a read's columns
// a 2 MiB page at a time, instead of 4 KiB, costs a fraction of the kernel time and of the TLB
// misses. Advice only: memory that cannot have huge pages stays as it is, and nothing fails.
#pragma once

#include <cstddef>
#include <vector>

namespace korvante {

// The size of a huge page on x86-64 and of the common ones elsewhere.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Ranges smaller than this are left alone (NumPy's threshold is twice this; the identifier
// columns of a million rows, 4 MB, are just below it): a huge page would mostly hold other
// allocations.
inline constexpr std::size_t kHugePageAdviceBytes = kHugePageBytes;

// Advises the whole pages within [data, data + bytes) when bytes reaches the threshold. Call
// it before the range is written: pages already touched keep their size.
void advise_huge_pages(const void* data, std::size_t bytes);

// Reserves room for n elements and advises the reservation before anything is stored in it
// (ColumnValues, column_values.hpp, advise their large blocks themselves).
template <typename T>
void reserve_fresh(std::vector<T>& values, std::size_t n) {
  values.reserve(n);
  advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace korvante
