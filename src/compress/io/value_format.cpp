/*
 * Formats the magnitude alone, trims it, then copies the integer digits with commas between them
 * and puts the sign in front.
 */
#include "value_format.h"

#include <cmath>
#include <cstdio>

namespace tarvik {

std::string FormatValue(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-∞" : "∞");
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.*f", decimals, std::fabs(value));
  std::string plain = digits;
  std::size_t point = plain.find('.');
  if (point != std::string::npos) {
    while (plain.back() == '0') plain.pop_back();
    if (plain.back() == '.') plain.pop_back();
  } else {
    point = plain.size();
  }
  point = std::min(point, plain.size());

  std::string grouped;
  // The sign is settled after rounding, so -0.4 at 0 decimals gives "0" and not "-0".
  if (value < 0 && plain != "0") grouped = "-";
  for (std::size_t i = 0; i < point; ++i) {
    if (i != 0 && (point - i) % 3 == 0) grouped += ',';
    grouped += plain[i];
  }
  grouped += plain.substr(point);
  return grouped;
}

}  // namespace tarvik
