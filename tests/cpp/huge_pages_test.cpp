// Huge-page advice on fresh memory: which ranges get it, as the kernel records it for each mapping
// (the "hg" flag in /proc/self/smaps), and the image blocks that start on huge-page boundaries.
#include "huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "byte_blocks.hpp"
#include "column_values.hpp"

namespace korvante {
namespace {

bool kernel_has_huge_pages() {
  return ::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
}

// The VmFlags of the mapping that holds address, or "" when none does.
std::string vm_flags_at(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long start = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> start >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

bool advised(const void* address) {
  return vm_flags_at(address).find(" hg") != std::string::npos;
}

// A fresh anonymous mapping of the given size, unmapped on scope exit.
class Mapping {
 public:
  explicit Mapping(std::size_t size)
      : size_(size),
        data_(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~Mapping() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(data_); }

 private:
  std::size_t size_;
  void* data_;
};

TEST(HugePageAdviceTest, RangesFromTheThresholdOnAreAdvisedAndSmallerOnesLeftAlone) {
  if (!kernel_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages in this kernel";
  const struct {
    std::size_t size;
    bool expected;
  } cases[] = {
      {kHugePageAdviceBytes - 4096, false},
      {kHugePageAdviceBytes, true},
      {4 * kHugePageAdviceBytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    const Mapping mapping(c.size + 4096);
    ASSERT_NE(static_cast<void*>(mapping.data()), MAP_FAILED);
    EXPECT_FALSE(advised(mapping.data() + c.size / 2));
    // Advice for a range that starts mid-page covers the whole pages within it only.
    advise_huge_pages(mapping.data() + 16, c.size);
    EXPECT_EQ(advised(mapping.data() + c.size / 2), c.expected);
    EXPECT_FALSE(advised(mapping.data()));
  }
}

TEST(HugePageAdviceTest, FreshReservationsKeepTheirContentAndAreAdvisedBeforeUse) {
  if (!kernel_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages in this kernel";
  std::vector<double> values;
  const std::size_t n = kHugePageAdviceBytes;  // 8 bytes each: four times the threshold
  reserve_fresh(values, n);
  ASSERT_GE(values.capacity(), n);
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(advised(values.data() + n / 2));
  for (std::size_t i = 0; i < n; ++i) values.push_back(double(i));
  EXPECT_EQ(values[n - 1], double(n - 1));

  std::vector<int> kept = {1, 2, 3};
  reserve_fresh(kept, 10);  // small: reserved as usual
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 3}));
}

TEST(HugePageAdviceTest, LargeColumnsStartOnHugePagesAndKeepTheirValuesAsTheyGrow) {
  if (!kernel_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages in this kernel";
  ColumnValues<double> values = {0.5, 1.5};  // small: an ordinary allocation
  std::size_t size = 2;
  // Growth from small to large, among large blocks, and back down; each size's values kept.
  const std::size_t large = kHugePageAdviceBytes / sizeof(double);
  for (const std::size_t n : {std::size_t{100}, large, large + 1, 3 * large, std::size_t{3}}) {
    SCOPED_TRACE("size " + std::to_string(n));
    values.resize(n);
    for (std::size_t i = size; i < n; ++i) values[i] = double(i) + 0.5;
    size = n;
    values.shrink_to_fit();
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(values[i], double(i) + 0.5) << "row " << i;
    if (n * sizeof(double) >= kHugePageAdviceBytes) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % kHugePageBytes, 0u);
      EXPECT_TRUE(advised(values.data()));
      EXPECT_TRUE(advised(values.data() + n - 1));
    }
  }
  // Values given explicitly are stored as given.
  ColumnValues<std::int32_t> ids(kHugePageAdviceBytes, 7);
  ids.resize(ids.size() + 2, -1);
  EXPECT_EQ(ids.front(), 7);
  EXPECT_EQ(ids[kHugePageAdviceBytes - 1], 7);
  EXPECT_EQ(ids.back(), -1);
}

TEST(HugePageAdviceTest, ImageBlocksOfTheUsualSizeStartOnHugePageBoundaries) {
  if (!kernel_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages in this kernel";
  ByteBlocks blocks;
  std::uint8_t* small = blocks.room(100);  // the first block, of kFirstBlockSize
  EXPECT_FALSE(advised(small));
  blocks.commit(100);
  for (const std::size_t n : {ByteBlocks::kBlockSize, 3 * ByteBlocks::kBlockSize + 5}) {
    SCOPED_TRACE("room " + std::to_string(n));
    std::uint8_t* room = blocks.room(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room) % kHugePageBytes, 0u);
    EXPECT_TRUE(advised(room));
    EXPECT_TRUE(advised(room + n - 1));
    room[0] = 1;
    room[n - 1] = 2;
    blocks.commit(n);
  }
  EXPECT_EQ(blocks.size(), 100 + ByteBlocks::kBlockSize + 3 * ByteBlocks::kBlockSize + 5);
}

}  // namespace
}  // namespace korvante
