#include "huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace korvante {
namespace {

// Below this a buffer holds at most one aligned huge page: not worth a system call.
constexpr std::size_t kMinimumBytes = std::size_t{4} << 20;

}  // namespace

void prefer_huge_pages(const void* data, std::size_t bytes) {
  if (bytes < kMinimumBytes) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + bytes) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace korvante
