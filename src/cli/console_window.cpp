/*
 * Gathers one page's results for the terminal: BeginPage resets the state, AddBar collects the
 * values, and StatisticsLine is meaningful once compressed() holds.
 */
#include "console_window.h"

#include <cstdio>
#include <iostream>

#include "compression_run.h"
#include "value_format.h"

namespace tarvik {

void ConsoleWindow::BeginPage(std::string name) {
  name_ = std::move(name);
  refused_ = false;
  // The three values still hold the previous page's numbers until AddBar overwrites them; this
  // count marks them stale.
  bars_ = 0;
}

std::string ConsoleWindow::StatisticsLine() const {
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.1f", percent_);
  return name_ + ": " + FormatValue(original_, 0) + " -> " + FormatValue(compressed_, 0) +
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
    // Other labels stay uncounted, because compressed() tests for exactly three bars.
    return;
  }
  ++bars_;
}

}  // namespace tarvik
