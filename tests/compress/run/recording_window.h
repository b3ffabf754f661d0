/*
 * Stands in for the run's window in tests, and stores the calls it gets instead of drawing. The
 * order of calls goes to `log`, while progress positions and chart bars go just to their own
 * lists, so `log` cannot tell when they came.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run_window.h"

namespace tarvik::testing {

// The defaulted comparison lets a test compare whole charts at once; `value` has to match exactly.
struct ChartBar {
  std::string label;
  BarColour colour;
  double value;
  bool operator==(const ChartBar&) const = default;
};

// Remembers everything a run shows.
class RecordingWindow : public RunWindow {
 public:
  void ShowMessage(const std::string& text) override {
    messages.push_back(text);
    log.push_back("message");
  }
  void ShowSheet(Sheet sheet) override {
    log.push_back(sheet == Sheet::TabSheet2 ? "sheet Progress" : "sheet Stats");
  }
  void SetWindowEnabled(bool on) override {
    enabled = on;
    log.push_back(on ? "enable" : "disable");
  }
  void SetBusyPointer(bool on) override {
    busy = on;
    log.push_back(on ? "busy" : "arrow");
  }
  void SetProgress(Bar bar, std::int64_t position) override {
    progress[static_cast<int>(bar)].push_back(position);
  }
  void ClearChart() override {
    chart.clear();
    log.push_back("clear chart");
  }
  void AddBar(const std::string& label, BarColour colour, double value) override {
    chart.push_back({label, colour, value});
  }
  void ProcessPendingEvents() override { log.push_back("events"); }

  // Whether the window is back in use: arrow pointer, enabled, every bar last set to 0.
  bool ReturnedToUse() const {
    // A bar that was never set counts as back at 0. Positions 0, 50, 0 pass; 0, 50 do not.
    for (const auto& positions : progress) {
      if (!positions.empty() && positions.back() != 0) return false;
    }
    return enabled && !busy;
  }

  std::vector<std::string> messages;
  std::vector<std::string> log;
  // Indexed by the value of Bar, which therefore has to be 0, 1 or 2.
  std::vector<std::int64_t> progress[3];
  std::vector<ChartBar> chart;
  bool enabled = true;
  bool busy = false;
};

}  // namespace tarvik::testing
