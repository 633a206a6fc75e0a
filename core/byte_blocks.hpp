// Bytes held as a list of separately allocated blocks, filled front to back. An encoder asks for
// room for its next piece and commits what it used, so nothing already written is ever moved
// as the bytes grow; a consumer takes the blocks in order and releases each as soon as it has
// copied it, so moving bytes elsewhere never needs two whole copies at once. Each block is
// mapped from the operating system directly, so releasing one returns its memory at once
// (whatever the allocator's thresholds would do with a block of that size).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace korvante {

class ByteBlocks {
 public:
  // Blocks start small, so that small contents stay small, and double up to the usual size,
  // a small part of any large image. A request for more room than the next size gets a block
  // of its own size.
  static constexpr std::size_t kFirstBlockSize = std::size_t{64} << 10;
  static constexpr std::size_t kBlockSize = std::size_t{4} << 20;

  ByteBlocks() = default;
  // Blocks that start at about first_block_size bytes (within the two sizes above), for a
  // caller that knows roughly how much it will write.
  explicit ByteBlocks(std::size_t first_block_size)
      : next_block_size_(std::clamp(first_block_size, kFirstBlockSize, kBlockSize)) {}
  ByteBlocks(ByteBlocks&& other) noexcept { *this = std::move(other); }
  ByteBlocks& operator=(ByteBlocks&& other) noexcept;
  ~ByteBlocks() { clear(); }

  // At least n writable bytes right after the last committed byte; valid until the next call
  // to room. Throws std::bad_alloc when no memory is left, as a growing vector would. Inline
  // while the last block has the room, since an encoder asks once per row.
  std::uint8_t* room(std::size_t n) {
    if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().used >= n) {
      return blocks_.back().data + blocks_.back().used;
    }
    return new_block(n);
  }
  // Makes the first n bytes of the last room part of the content.
  void commit(std::size_t n) {
    blocks_.back().used += n;
    size_ += n;
  }
  void append(std::span<const std::uint8_t> bytes);
  // Moves every block of other to the end, after the existing content.
  void splice(ByteBlocks&& other);

  std::uint64_t size() const { return size_; }

  // Calls consume(bytes) for each block's content in order, releasing each block right after.
  // The object is empty afterwards (also when consume throws).
  template <typename Consume>
  void drain(Consume&& consume) {
    for (Block& block : blocks_) {
      consume(std::span<const std::uint8_t>(block.data, block.used));
      release(block);
    }
    clear();
  }

 private:
  struct Block {
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t used;
  };
  std::uint8_t* new_block(std::size_t n);
  static std::uint8_t* map_block(std::size_t capacity);
  static void release(Block& block);
  void clear();

  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
  std::size_t next_block_size_ = kFirstBlockSize;
};

}  // namespace korvante
