#include "byte_blocks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "huge_pages.hpp"

namespace korvante {

ByteBlocks& ByteBlocks::operator=(ByteBlocks&& other) noexcept {
  if (this == &other) return *this;
  clear();
  blocks_ = std::exchange(other.blocks_, {});
  size_ = std::exchange(other.size_, 0);
  next_block_size_ = std::exchange(other.next_block_size_, kFirstBlockSize);
  return *this;
}

// A block with room for n bytes after the last one.
std::uint8_t* ByteBlocks::new_block(std::size_t n) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t capacity = (std::max(n, next_block_size_) + page - 1) / page * page;
  blocks_.reserve(blocks_.size() + 1);  // so that a failure below leaves nothing to undo
  blocks_.push_back({map_block(capacity), capacity, 0});
  next_block_size_ = std::min(2 * next_block_size_, kBlockSize);
  return blocks_.back().data;
}

void ByteBlocks::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t free = blocks_.empty() ? 0 : blocks_.back().capacity - blocks_.back().used;
    const std::size_t take = std::min(bytes.size(), free == 0 ? next_block_size_ : free);
    std::memcpy(room(take), bytes.data(), take);
    commit(take);
    bytes = bytes.subspan(take);
  }
}

void ByteBlocks::splice(ByteBlocks&& other) {
  blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
  size_ += other.size_;
  other.blocks_.clear();
  other.size_ = 0;
}

// A block of capacity bytes (a whole number of pages). A block of two huge pages or more (the
// usual size) starts on a huge-page boundary, so that every huge page it spans lies within it,
// and is advised to be backed by them before it is written: the mapping is made one huge page
// longer and cut. Smaller blocks stay in small pages, so that a small image holds no huge page
// it barely uses.
std::uint8_t* ByteBlocks::map_block(std::size_t capacity) {
  const bool huge = capacity >= 2 * kHugePageBytes;
  const std::size_t length = huge ? capacity + kHugePageBytes : capacity;
  void* mapped =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* data = static_cast<std::uint8_t*>(mapped);
  if (huge) {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::size_t head = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    if (head > 0) ::munmap(data, head);
    ::munmap(data + head + capacity, kHugePageBytes - head);
    data += head;
    advise_huge_pages(data, capacity);
  }
  return data;
}

void ByteBlocks::release(Block& block) {
  if (block.data == nullptr) return;
  ::munmap(block.data, block.capacity);
  block.data = nullptr;
}

void ByteBlocks::clear() {
  for (Block& block : blocks_) release(block);
  blocks_.clear();
  size_ = 0;
}

}  // namespace korvante
