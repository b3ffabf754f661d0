#pragma once

#include <QFuture>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "compress.h"
#include "site_command.h"

class QAction;
class QCheckBox;
class QComboBox;
class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;
class TAboutBox;

namespace tarvik {
class BarSeries;
class Chart;
}  // namespace tarvik

// The main window: it takes the two paths, gives the commands and shows a run's progress
// and statistics. The run itself lives in the engine and goes on a thread of its own, in
// two steps (CompressionRun::Read, then Finish); the window asks about the page's warnings
// between them and hears of progress and the outcome by queued calls, so that it paints,
// moves and takes Escape or Cancel all the while.
class TForm1 : public QMainWindow {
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
  // "Cancel" on the Progress page, and Escape, while a run goes.
  void Button2Click();
  void Image1Click();
  void Image2Click();
  void Image5Click();
  // File > Open Folder... and the folder button beside the page's "...".
  void OpenFolder1Click();
  void SpeedButton7Click();
  // File > Backups...
  void Backups1Click();
  // Edit > Undo Compress.
  void UndoCompress1Click();

  // The seam where tests hold a run: `hook` is called on the run's thread with each of its
  // reports, after the window has been sent it.
  void SetProgressHook(tarvik::ProgressReport hook) { progress_hook_ = std::move(hook); }
  // The same for a site: `hook` is called on a thread of the run as each of its jobs begins.
  void SetSiteHook(std::function<void()> hook) { site_hook_ = std::move(hook); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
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
  // What a screen reader says of each control.
  void describeControls();

  // Wraps a command entry so that an exception leaving it reaches the error box.
  auto Guard(void (TForm1::*command)());
  // Shows OpenDialog1; returns the confirmed, non-empty path, or "".
  QString ChooseFile();
  void AddToHistory(const QString& path);
  // Asks before the output replaces a file other than the page; false when it may not.
  bool MayWriteOutput();
  // What to compress a page with `warnings` by, or nothing when the person cancels.
  std::optional<tarvik::Rules> AskAboutWarnings(const std::vector<tarvik::PageWarning>& warnings);
  void ShowMessage(const QString& text);
  // Tells why a command does nothing, on the File Manager page, with no chart left standing.
  void Refuse(const QString& why);
  void SetBusyPointer(bool busy);

  // What a step of the run on its thread ended with: its outcome, nothing when the run goes
  // on, or the failure that ended it.
  struct StepEnd {
    std::optional<tarvik::RunOutcome> outcome;
    std::exception_ptr failure;
  };
  // Starts the run of the page in the boxes, on the Progress page.
  void StartRun();
  // Runs `step` on the run's thread; `then` hears how it ended, on the window's.
  template <typename Step>
  void RunStep(Step step, void (TForm1::*then)(const StepEnd&));
  void PageRead(const StepEnd& end);
  void PageFinished(const StepEnd& end);
  // Shows the outcome of a run that has ended, with the window in use again.
  void EndRun(const StepEnd& end);
  // The control the run is followed and stopped through; reports reach ShowProgress.
  tarvik::RunControl Control();
  void ShowProgress(tarvik::Stage stage, int position);
  // Menu, toolbar, the tabs and every page but the Progress page.
  void SetInputsEnabled(bool enabled);
  // Shows the Progress page with its Cancel, and takes every other input away.
  void BeginRun();
  // Gives the keys back after a run, where Ctrl+Z reaches Undo Compress.
  void RestoreFocus();
  // What to compress by when joining lines would change what a page or a site shows, as
  // `question` says, or nothing when the person cancels.
  std::optional<tarvik::Rules> AskWhichRules(const QString& question);

  // The run of the folder in HtmlName, in three steps on the run's thread: the search for
  // warnings, the question between, and the run itself.
  void StartSiteRun();
  // Whether the site may be written where the output box says; asks about a folder that
  // holds files already.
  bool MaySiteOutput(const tarvik::SiteRequest& request);
  void SiteSearched(const tarvik::SiteSearch& search);
  void CompressSite(tarvik::Rules rules);
  void SiteFinished(const tarvik::SiteResult& result);
  // Moves the three bars from the site's progress over its totals.
  void ShowSiteProgress();
  // Ends a site's run, with the window in use again.
  void EndSiteRun();
  // Lists the pages of the last site run that have warnings, with their first.
  void ShowWarnedPages(const std::vector<tarvik::WarnedPage>& warned);
  // The window in use again after Undo Compress.
  void EndUndo();
  // What Undo Compress puts back: the files the last run replaced, with their backups.
  void RememberReplaced(std::vector<tarvik::ReplacedFile> files,
                        tarvik::BackupFolder::Naming naming, QString what);

  QAction* Exit1;
  QAction* OpenFolder1;
  QAction* Backups1;
  QAction* UndoCompress1;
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
  QToolButton* SpeedButton7;  // the folder chooser beside SpeedButton1
  QListWidget* ListBox1;      // the pages of the last site run that have warnings
  QComboBox* OutputFilename;
  QCheckBox* CheckBox1;  // "Keep <pre>, scripts and styles as they are"
  QToolButton* SpeedButton2;
  QProgressBar* ProgressBar1;
  QProgressBar* ProgressBar2;
  QProgressBar* ProgressBar3;
  QPushButton* Button2;
  tarvik::Chart* Chart1;
  tarvik::BarSeries* Series1;
  QPushButton* Button1;
  QFileDialog* OpenDialog1;
  QFileDialog* OpenDialog2;  // the folder chooser's
  TAboutBox* AboutBox = nullptr;

  tarvik::LineBuffer memo1;
  tarvik::CompressionRun run_;
  bool busy_ = false;
  // From the start of a run to the end of its last step.
  bool running_ = false;
  std::stop_source stop_;
  // The run's steps go on threads of the window's own, which end with it: what libraries
  // keep for each thread (libcrypto's hashing state) goes with them, before the program's
  // end tears those libraries down.
  QThreadPool pool_;
  QFuture<StepEnd> step_;
  // The page shown before the run, to go back to when it ends without a result.
  QWidget* page_before_run_ = nullptr;
  // Where the keys went before the run, to go back to when it ends.
  QPointer<QWidget> focus_before_run_;
  // The window was closed during a run, which is stopped and then lets it close.
  bool close_after_run_ = false;
  tarvik::ProgressReport progress_hook_;

  // The site's run: its request, the totals its bars move over and the counts it keeps.
  struct SiteRun {
    tarvik::SiteRequest request;
    // Worked out on the run's thread while the bars read them.
    std::atomic<std::size_t> total_jobs{0}, total_pages{0};
    std::atomic<std::uint64_t> total_bytes{0};
    // Counts of the step going on, which the bars follow; each step has its own.
    std::shared_ptr<tarvik::SiteProgress> progress;
    QTimer* timer = nullptr;
    std::size_t pages = 0;  // of the site, as its search found them
    std::vector<tarvik::WarnedPage> warned;
  };
  std::unique_ptr<SiteRun> site_;
  std::function<void()> site_hook_;
  // What Undo Compress puts back.
  std::vector<tarvik::ReplacedFile> replaced_;
  tarvik::BackupFolder::Naming replaced_naming_ = tarvik::BackupFolder::Naming::kByBaseName;
  QString replaced_what_;
};

// The help page beside the program file, or in the installed share/tarvik folder next to
// the program's folder; "" when neither exists.
QString FindHelpFile(const QString& program_folder);

// The help page's file name.
inline constexpr char kHelpFileName[] = "quillet.html";
