#pragma once

#include <string>

namespace tarvik {

// A statistics value as people read it: rounded to at most `decimals` places, with no
// trailing zeros and the thousands grouped by commas.
//   FormatValue(32.04712, 3) == "32.047"   FormatValue(18204, 3) == "18,204"
//   FormatValue(-1234.4, 0) == "-1,234"    FormatValue(2.5, 3) == "2.5"
std::string FormatValue(double value, int decimals);

}  // namespace tarvik
