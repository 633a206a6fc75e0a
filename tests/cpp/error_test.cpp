#include "error.hpp"

#include <gtest/gtest.h>

namespace korvante {
namespace {

TEST(ErrorTest, DisplayTextCarriesTheOffset) {
  auto e = NetworkError::invalid_record_length("SPD", 2).at(1234);
  EXPECT_EQ(e.display_text(), "at byte offset 1234: invalid SPD record length: 2 bytes (minimum 4)");
  EXPECT_EQ(NetworkError::invalid_banner().display_text(), "invalid or missing banner record");
}

}  // namespace
}  // namespace korvante
