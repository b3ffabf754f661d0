/*
 * Checks the text FormatValue makes of a number and a limit on decimals: rounded, with trailing
 * zeros dropped and thousands parted by commas.
 */
#include "value_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tarvik {
namespace {

TEST(FormatValueTest, RoundsDropsZerosAndGroupsThousands) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // Rounding comes before sign and grouping: -0.0001 at 3 decimals becomes a plain 0, and 999.9996
  // becomes 1,000.
  const std::vector<Case> cases = {
      {32.04712, 3, "32.047"},
      {18204, 3, "18,204"},
      {0, 3, "0"},
      {2.5, 3, "2.5"},
      {-116.6666, 3, "-116.667"},
      {999.9996, 3, "1,000"},
      {1234567.891, 0, "1,234,568"},
      {-0.0001, 3, "0"},
      {100, 3, "100"},
      {1e15, 0, "1,000,000,000,000,000"},
      {-1234.4, 0, "-1,234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
  }
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity(), 3), "∞");
}

}  // namespace
}  // namespace tarvik
