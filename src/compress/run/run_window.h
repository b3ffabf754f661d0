#pragma once

#include <cstdint>
#include <string>

namespace tarvik {

// The pages of the main window that a run shows.
enum class Sheet { TabSheet2, TabSheet3 };  // "Progress", "Stats"

// The three progress bars: "Total Processing:", "Processing:", "Creating backup:".
enum class Bar { ProgressBar1, ProgressBar2, ProgressBar3 };

enum class BarColour { Red, Blue, Yellow };

// All that a run asks of the window that started it. The main window shows these in its
// widgets; qor writes them to the terminal; tests record them.
class RunWindow {
 public:
  virtual ~RunWindow() = default;

  // Tells the user something and returns once they have seen it.
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void ShowSheet(Sheet sheet) = 0;
  // While disabled the window takes no input.
  virtual void SetWindowEnabled(bool enabled) = 0;
  virtual void SetBusyPointer(bool busy) = 0;
  // Positions outside 1 to 100 are shown at the nearer end.
  virtual void SetProgress(Bar bar, std::int64_t position) = 0;
  virtual void ClearChart() = 0;
  virtual void AddBar(const std::string& label, BarColour colour, double value) = 0;
  // Lets the window handle what is waiting, repainting above all, once.
  virtual void ProcessPendingEvents() = 0;
  // Whether the window shows progress at all; a run that shows none skips working it out.
  virtual bool ShowsProgress() const { return true; }
};

}  // namespace tarvik
