// The storage of the identifier and numeric columns (and of other large buffers filled once):
// a vector whose resize leaves the new values uninitialised, and whose large blocks start on a
// huge page and are advised for huge pages whole (huge_pages.hpp).
//
// Decoding sizes a column for the rows it is about to store and then writes every one of them, so
// filling the new values with zeros first would only add a pass over memory; in a read on many
// threads it would also put the first touch of the column's fresh pages on the one thread that
// sizes it, instead of on the threads that store the rows. A block of a few MB from malloc starts
// anywhere in a huge page, and the parts of it outside whole huge pages would be faulted in
// 4 KiB at a time: a megabyte or two at each end of every column.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "huge_pages.hpp"

namespace korvante {

// std::allocator, except that constructing with no arguments default-initialises (for the
// arithmetic types held here, that leaves the value as it is; values given explicitly, by
// push_back, resize(n, value) or a copy, are stored as with std::allocator), and that a block of
// kHugePageAdviceBytes or more is aligned to a huge page, rounded up to whole huge pages and
// advised before it is returned.
template <typename T>
struct ColumnAllocator : std::allocator<T> {
  static_assert(std::is_trivially_default_constructible_v<T>);
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = ColumnAllocator<U>;
  };

  ColumnAllocator() noexcept = default;
  template <typename U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = huge_block_bytes(n);
    if (bytes == 0) return std::allocator<T>::allocate(n);
    void* block = ::operator new(bytes, std::align_val_t{kHugePageBytes});
    advise_huge_pages(block, bytes);
    return static_cast<T*>(block);
  }
  // The unsized aligned delete: the sized one is not declared by every compiler's defaults.
  void deallocate(T* p, std::size_t n) noexcept {
    if (huge_block_bytes(n) == 0) return std::allocator<T>::deallocate(p, n);
    ::operator delete(p, std::align_val_t{kHugePageBytes});
  }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

 private:
  // The size of the block for n values when it takes whole huge pages, else 0. std::vector asks
  // for at most max_size() values, so neither the product nor the rounding overflows.
  static std::size_t huge_block_bytes(std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageAdviceBytes) return 0;
    return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  }
};

template <typename T, typename U>
bool operator==(const ColumnAllocator<T>&, const ColumnAllocator<U>&) noexcept {
  return true;
}

// Whoever resizes one of these writes every new value before anything reads it.
template <typename T>
using ColumnValues = std::vector<T, ColumnAllocator<T>>;

}  // namespace korvante
