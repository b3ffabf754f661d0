#include "console_window.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "compression_run.h"

namespace tarvik {

std::string GroupThousands(double whole_number) {
  const std::string digits =
      std::to_string(static_cast<long long>(std::llround(std::fabs(whole_number))));
  std::string grouped = whole_number < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

void ConsoleWindow::BeginPage(std::string name) {
  name_ = std::move(name);
  refused_ = false;
  bars_ = 0;
}

std::string ConsoleWindow::StatisticsLine() const {
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f", percent_);
  return name_ + ": " + GroupThousands(original_) + " -> " + GroupThousands(compressed_) +
         " bytes (" + percent + "% saved)";
}

void ConsoleWindow::ShowMessage(const std::string& text) {
  refused_ = true;
  std::cerr << name_ << ": " << text << '\n';
}

void ConsoleWindow::ClearChart() { bars_ = 0; }

void ConsoleWindow::AddBar(const std::string& label, BarColour, double value) {
  if (label == kPercentCompressed) {
    percent_ = value;
  } else if (label == kOriginalSize) {
    original_ = value;
  } else if (label == kCompressedSize) {
    compressed_ = value;
  } else {
    return;
  }
  ++bars_;
}

}  // namespace tarvik
