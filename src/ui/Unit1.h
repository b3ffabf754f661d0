#pragma once

#include <QMainWindow>
#include <QString>

#include "compress.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QToolButton;
class TAboutBox;

namespace tarvik {
class BarSeries;
class Chart;
}  // namespace tarvik

// The main window: it takes the two paths, gives the commands and shows a run's progress
// and statistics. The run itself lives in the engine; the window is its RunWindow.
class TForm1 : public QMainWindow, public tarvik::RunWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // The About box that About1Click shows; start-up makes it.
  void SetAboutBox(TAboutBox* about_box) { AboutBox = about_box; }

  // The output path of the last page that was accepted; the preview opens it.
  QString LastOutputFile() const;

  // Takes `path` as the page to process, as the input chooser does with a confirmed name;
  // a dropped page and a page named at start-up come this way.
  void ChooseInput(const QString& path);

  // Command entries.
  void Compress1Click();
  void SpeedButton3Click();
  void SpeedButton4Click();
  void SpeedButton5Click();
  void SpeedButton6Click();
  void Exit1Click();
  void About1Click();
  void Preview1Click();
  void Contents1Click();
  void SpeedButton1Click();
  void SpeedButton2Click();
  void OutputFilenameKeyUp(int key);
  void Button1Click();
  void Image1Click();
  void Image2Click();
  void Image5Click();

  // RunWindow
  void ShowMessage(const std::string& text) override;
  void ShowSheet(tarvik::Sheet sheet) override;
  void SetWindowEnabled(bool enabled) override;
  void SetBusyPointer(bool busy) override;
  void SetProgress(tarvik::Bar bar, std::int64_t position) override;
  void ClearChart() override;
  void AddBar(const std::string& label, tarvik::BarColour colour, double value) override;
  void ProcessPendingEvents() override;
  bool AsksAboutWarnings() const override { return true; }
  tarvik::WarningAnswer AskAboutWarnings(const std::vector<tarvik::PageWarning>& warnings) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void FormCreate();
  void createMenu();
  void createHeader(QWidget* client);
  void createToolbar(QWidget* client);
  void createPages(QWidget* client);
  QWidget* createFileManagerPage();
  QWidget* createProgressPage();
  QWidget* createStatsPage();
  void connectCommands();

  // Wraps a command entry so that an exception leaving it reaches the error box.
  auto Guard(void (TForm1::*command)());
  // Shows OpenDialog1; returns the confirmed, non-empty path, or "".
  QString ChooseFile();
  void AddToHistory(const QString& path);
  // Asks before the output replaces a file other than the page; false when it may not.
  bool MayWriteOutput();
  // Runs `run` with the paths; after a failure the paths are shown again.
  template <typename Run>
  void RunWithPaths(Run run);

  QAction* Exit1;
  QAction* Compress1;
  QAction* Preview1;
  QAction* Contents1;
  QAction* About1;
  QLabel* Image4;
  QFrame* Panel2;
  QToolButton* SpeedButton3;
  QToolButton* SpeedButton4;
  QToolButton* SpeedButton5;
  QToolButton* SpeedButton6;
  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QWidget* TabSheet3;
  QLineEdit* HtmlName;
  QToolButton* SpeedButton1;
  QComboBox* OutputFilename;
  QCheckBox* CheckBox1;  // "Keep <pre>, scripts and styles as they are"
  QToolButton* SpeedButton2;
  QProgressBar* ProgressBar1;
  QProgressBar* ProgressBar2;
  QProgressBar* ProgressBar3;
  tarvik::Chart* Chart1;
  tarvik::BarSeries* Series1;
  QPushButton* Button1;
  QFileDialog* OpenDialog1;
  TAboutBox* AboutBox = nullptr;

  tarvik::LineBuffer memo1;
  tarvik::CompressionRun run_;
  bool busy_ = false;
};

// The help page beside the program file, or in the installed share/tarvik folder next to
// the program's folder; "" when neither exists.
QString FindHelpFile(const QString& program_folder);

// The help page's file name.
inline constexpr char kHelpFileName[] = "quillet.html";
