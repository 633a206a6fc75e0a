// Large buffers that are filled once from start to end (decoded columns, record payloads, file
// images) fault in far more cheaply in 2 MB pages than in 4 KB ones: a fresh 4 KB page costs a
// kernel entry and bookkeeping of its own, which at a few gigabytes per second is most of what
// filling new memory costs.
#pragma once

#include <cstddef>
#include <vector>

namespace korvante {

// Asks the kernel for transparent huge pages over the whole pages inside [data, data + bytes).
// Advice only: no content changes, failures are ignored, and small buffers are left alone.
void prefer_huge_pages(const void* data, std::size_t bytes);

// The same for the whole capacity of a vector, typically right after reserve.
template <typename T>
void prefer_huge_pages(const std::vector<T>& values) {
  prefer_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace korvante
