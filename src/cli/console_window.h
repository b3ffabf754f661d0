#pragma once

#include <string>

#include "run_window.h"

namespace tarvik {

// The terminal's side of a run: messages go to standard error behind the page's name, and
// the chart's three values are kept for the page's line. Progress is not shown.
class ConsoleWindow : public RunWindow {
 public:
  // Starts a page: `name` prefixes its messages and its line.
  void BeginPage(std::string name);

  // Whether the run told the user something: the page was empty or refused.
  bool refused() const { return refused_; }
  // Whether the run got as far as its statistics.
  bool compressed() const { return bars_ == 3; }
  // "index.htm: 18,204 -> 12,377 bytes (32.0% saved)"
  std::string StatisticsLine() const;

  void ShowMessage(const std::string& text) override;
  void ShowSheet(Sheet) override {}
  void SetWindowEnabled(bool) override {}
  void SetBusyPointer(bool) override {}
  void SetProgress(Bar, std::int64_t) override {}
  void ClearChart() override;
  void AddBar(const std::string& label, BarColour colour, double value) override;
  void ProcessPendingEvents() override {}

 private:
  std::string name_;
  bool refused_ = false;
  int bars_ = 0;
  double percent_ = 0;
  double original_ = 0;
  double compressed_ = 0;
};

}  // namespace tarvik
