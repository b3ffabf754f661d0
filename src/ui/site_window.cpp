// The main window's commands for a whole site and for the backups within its reach. What
// they decide lives in site_command; here they are routed to it, on the run's thread.

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QtConcurrentRun>
#include <algorithm>
#include <exception>
#include <optional>

#include "Unit1.h"
#include "backups_dialog.h"
#include "chart.h"
#include "ui_support.h"

namespace {

// Runs `work` on `pool` and hands its result to `then` on the window's thread; a failure
// that ends it goes to `failed`, which returns the window to use, and then to the error box.
template <typename Work, typename Then, typename Failed>
void OnRunThread(QWidget* window, QThreadPool* pool, Work work, Then then, Failed failed) {
  using Result = decltype(work());
  // The window is the watcher's parent and also the context of the connection, so if the window is
  // destroyed before the work ends, neither callback is called.
  auto* watcher = new QFutureWatcher<Result>(window);
  QObject::connect(watcher, &QFutureWatcherBase::finished, window, [window, watcher, then, failed] {
    // Deleted later, not here, because this handler runs inside the watcher's own signal and still
    // reads the result from it below.
    watcher->deleteLater();
    std::optional<Result> result;
    try {
      // result() throws again, on the window's thread, what `work` threw on the pool.
      result.emplace(watcher->result());
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      // The window is handed back before the error box opens, since the box runs an event loop of
      // its own until it is closed.
      failed();
      tarvik::RunGuarded(window, [&] { std::rethrow_exception(failure); });
      return;
    }
    // Called outside the try, so that an exception from `then` is not taken for a failure of the
    // work and `failed` is not run on top of it.
    then(*result);
  });
  // The future is set after the connection is made, so that work which ends at once still reaches
  // the handler.
  watcher->setFuture(QtConcurrent::run(pool, std::move(work)));
}

// Decoded as local 8-bit text, as RunGuarded decodes the text of an exception, because the
// engine's messages carry paths in the file system's bytes.
QString Message(const std::string& text) { return QString::fromLocal8Bit(text); }

}  // namespace

void TForm1::OpenFolder1Click() { SpeedButton7Click(); }

// Passes the chosen folder on as an absolute path. A cancelled dialog or an empty selection leaves
// the input as it was.
void TForm1::SpeedButton7Click() {
  if (running_) return;
  const int answer = OpenDialog2->exec();
  // As for the page's dialog: a completer's list left open would take the next key or click.
  for (QCompleter* completer : OpenDialog2->findChildren<QCompleter*>()) {
    if (completer->popup() != nullptr) completer->popup()->hide();
  }
  if (answer != QDialog::Accepted) return;
  const QString folder = OpenDialog2->selectedFiles().value(0);
  if (folder.isEmpty()) return;
  ChooseInput(QFileInfo(folder).absoluteFilePath());
}

// Tells whether the run may write where the request says. A run in place passes at once; an output
// that is a file or that OutputFolderProblem objects to is refused with a message; a new or empty
// folder passes; a folder with files in it needs the user's consent. StartSiteRun calls it before
// it changes any state, so a refusal leaves nothing to undo.
bool TForm1::MaySiteOutput(const tarvik::SiteRequest& request) {
  const QString title = QString::fromLatin1(tarvik::kApplicationTitle);
  if (!request.output_dir) return true;
  const QString output = tarvik::FromPath(*request.output_dir);
  const QFileInfo info(output);
  if (info.exists() && !info.isDir()) {
    ShowMessage(QString("The output of a folder is a folder: \"%1\" is a file.\nGive the folder "
                        "itself to compress its pages in place, or another folder.")
                    .arg(info.absoluteFilePath()));
    return false;
  }
  const std::string problem =
      tarvik::OutputFolderProblem(request.paths.front(), *request.output_dir);
  if (!problem.empty()) {
    ShowMessage(Message(problem));
    return false;
  }
  // Hidden and system entries count as content, so a folder that holds nothing but ".git" still
  // leads to the question.
  if (!info.exists() ||
      QDir(output).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
    return true;
  }
  QMessageBox box(QMessageBox::Warning, title,
                  QString("The folder \"%1\" holds files already.\nDo you want to write the "
                          "compressed site into it? Files of the same names are replaced, "
                          "without a backup.")
                      .arg(info.absoluteFilePath()),
                  QMessageBox::Cancel, this);
  QPushButton* write = box.addButton("Write", QMessageBox::AcceptRole);
  write->setObjectName("Write");
  box.setDefaultButton(QMessageBox::Cancel);
  box.exec();
  // Closing the box in any other way than by the Write button counts as a no.
  return box.clickedButton() == write;
}

// Builds the request aside and stores it in site_ once MaySiteOutput has agreed. With the box
// checked it goes straight to CompressSite; otherwise SearchSite runs first and SiteSearched
// carries on from its result.
void TForm1::StartSiteRun() {
  const QString folder = QFileInfo(HtmlName->text()).absoluteFilePath();
  const QString output = QFileInfo(OutputFilename->currentText()).absoluteFilePath();
  auto site = std::make_unique<SiteRun>();
  site->request.paths = {tarvik::ToPath(folder)};
  // A folder written over itself is the site in place; any other is a mirrored tree.
  if (QFileInfo(output).canonicalFilePath() != QFileInfo(folder).canonicalFilePath()) {
    // The canonical path of a folder that does not exist is empty, so a new output counts as
    // another folder. With the input "/w/site", the output "/w/site/../site" means in place, and a
    // new "/w/out" means a mirrored tree.
    site->request.output_dir = tarvik::ToPath(output);
  }
  if (!MaySiteOutput(site->request)) return;
  site_ = std::move(site);
  ShowWarnedPages({});
  BeginRun();
  // The worker does not call into the window. It updates shared counters, and this timer reads
  // them 20 times a second.
  site_->timer = new QTimer(this);
  site_->timer->setInterval(50);
  connect(site_->timer, &QTimer::timeout, this, &TForm1::ShowSiteProgress);
  site_->timer->start();
  if (CheckBox1->isChecked()) {
    CompressSite(tarvik::Rules::kCareful);
    return;
  }
  // Every page is searched before anything is written, so that the question comes first.
  site_->progress = std::make_shared<tarvik::SiteProgress>();
  // The search works on a copy of the path, a stop token and a shared pointer to the progress, so
  // it does not depend on what site_ holds later.
  OnRunThread(
      this, &pool_,
      [folder = site_->request.paths.front(), progress = site_->progress,
       stop = stop_.get_token()] {
        return tarvik::SearchSite(folder, tarvik::CoreCount(), progress.get(), stop);
      },
      [this](const tarvik::SiteSearch& search) { SiteSearched(search); }, [this] { EndSiteRun(); });
}

// Takes the first of these that applies: the run was stopped, no page was found, the warnings need
// an answer, or the compression can start. EndSiteRun leaves site_ in place, so its request can
// still be read for the messages.
void TForm1::SiteSearched(const tarvik::SiteSearch& search) {
  site_->pages = search.pages;
  site_->warned = search.warned;
  // stop_ is asked as well, because a stop can come after the search has returned but before this
  // handler runs.
  if (search.stopped || stop_.stop_requested()) {
    EndSiteRun();
    if (close_after_run_) {
      close();
    } else {
      ShowMessage(Message(tarvik::CancelledText(0, search.pages)));
    }
    return;
  }
  if (search.pages == 0) {
    EndSiteRun();
    const std::string why = search.failures.empty()
                                ? site_->request.paths.front() + ": no .htm or .html page below it"
                                : search.failures.front();
    ShowMessage(Message(why));
    return;
  }
  tarvik::Rules rules = tarvik::Rules::kDefault;
  if (!search.warned.empty()) {
    // A stop may be asked for while the question is open, so it is checked again together with the
    // answer.
    const std::optional<tarvik::Rules> answer =
        AskWhichRules(Message(tarvik::SiteQuestion(search)));
    if (!answer || stop_.stop_requested()) {
      // Nothing was written; a Cancel in the question needs no word.
      const bool stopped = stop_.stop_requested();
      EndSiteRun();
      if (close_after_run_) {
        close();
      } else if (stopped) {
        ShowMessage(Message(tarvik::CancelledText(0, search.pages)));
      }
      return;
    }
    rules = *answer;
  }
  CompressSite(rules);
}

void TForm1::CompressSite(tarvik::Rules rules) {
  // "Keep them" is the careful rules for every page, as qor FOLDER; the others are
  // qor --plain FOLDER.
  site_->request.plain = rules == tarvik::Rules::kDefault;
  // Fresh counters, so that the bars start over instead of going on from those of the search.
  site_->progress = std::make_shared<tarvik::SiteProgress>();
  site_->progress->starting = site_hook_;
  OnRunThread(
      this, &pool_,
      [site = site_.get(), progress = site_->progress, stop = stop_.get_token()] {
        // The worker writes the totals through a plain pointer while the timer reads them, so
        // site_ must keep this object until the run has ended.
        const tarvik::SiteTotals totals = tarvik::CountJobs(site->request);
        site->total_pages = totals.pages;
        site->total_bytes = totals.bytes;
        site->total_jobs = totals.jobs;
        return tarvik::RunSite(site->request, tarvik::DefaultBackupFolder(), tarvik::CoreCount(),
                               progress.get(), stop);
      },
      [this](const tarvik::SiteResult& result) { SiteFinished(result); }, [this] { EndSiteRun(); });
}

// Ends the run and reports it. The tab is chosen after EndSiteRun, which goes back to the page
// shown before the run and would undo the choice.
void TForm1::SiteFinished(const tarvik::SiteResult& result) {
  const tarvik::SiteSummary& summary = result.summary;
  // A stopped run may have counted fewer pages than there are, and with the box checked no search
  // has counted them, so the largest of the three counts is used: 3, 40 and 40 give 40.
  const std::size_t pages = std::max({summary.pages, site_->pages, site_->total_pages.load()});
  const bool stopped = result.stopped;
  // The warnings of the rules that ran; under the careful rules, those the search found.
  const std::vector<tarvik::WarnedPage> warned =
      site_->request.plain ? result.warned : site_->warned;
  const QString folder = tarvik::FromPath(site_->request.paths.front());
  EndSiteRun();
  ShowWarnedPages(warned);
  // An empty list of replaced files turns the undo command off. The text reads, for example, the 3
  // pages of "/w/site", and the undo names it in its own message.
  RememberReplaced(
      result.replaced, tarvik::BackupFolder::Naming::kRunFolder,
      QString("the %1 of \"%2\"")
          .arg(QString::fromStdString(
                   result.replaced.size() == 1
                       ? std::string("page")
                       : tarvik::FormatValue(static_cast<double>(result.replaced.size()), 0) +
                             " pages"),
               folder));
  if (summary.compressed > 0) {
    tarvik::ShowStats(*Series1, summary.original, summary.result);
    PageControl1->setCurrentWidget(TabSheet3);
  } else {
    PageControl1->setCurrentWidget(TabSheet1);
  }
  if (close_after_run_) {
    close();
    return;
  }
  // One message at most: a stop comes before failures, and failures before a run that compressed
  // nothing. A run that went well shows its chart and no box.
  if (stopped) {
    ShowMessage(Message(tarvik::CancelledText(summary.compressed, pages)));
  } else if (!result.failures.empty()) {
    tarvik::ShowErrorBox(this, Message(summary.Line(false) + "\n\n" + result.failures.front()));
  } else if (summary.compressed == 0) {
    ShowMessage(Message(summary.Line(false)));
  }
}

void TForm1::ShowSiteProgress() {
  if (!site_ || !site_->progress) return;
  const tarvik::SiteProgress& progress = *site_->progress;
  const std::size_t jobs = site_->total_jobs;
  // Gives 1 to 100, the 1 being also what EndSiteRun sets. 50 of 200 gives 25, 1 of 1000 comes out
  // as 0 and is raised to 1, and a total of 0 gives 1 without dividing.
  const auto percent = [](std::uint64_t done, std::uint64_t total) {
    return total == 0 ? 1 : std::clamp(static_cast<int>(done * 100 / total), 1, 100);
  };
  // "Total Processing:" the bytes of the site, "Processing:" its pages taken through, and
  // "Creating backup:" its pages in place with their backups.
  ProgressBar1->setValue(
      percent(progress.bytes, std::max(site_->total_bytes.load(), progress.bytes.load())));
  // The total is raised to what is done already, so the share cannot pass 100 percent while the
  // count of jobs lags behind: 0 jobs with 3 pages done counts as 3 of 3.
  ProgressBar2->setValue(percent(progress.pages, std::max<std::uint64_t>(jobs, progress.pages)));
  ProgressBar3->setValue(percent(progress.placed, std::max<std::uint64_t>(jobs, progress.placed)));
}

// Gives the window back after a run, however it ended. The timer's pointer is cleared, so a second
// call skips it, and site_ stays because the callers still read from it.
void TForm1::EndSiteRun() {
  if (site_ && site_->timer != nullptr) {
    site_->timer->stop();
    site_->timer->deleteLater();
    site_->timer = nullptr;
  }
  running_ = false;
  SetBusyPointer(false);
  for (QProgressBar* bar : {ProgressBar1, ProgressBar2, ProgressBar3}) bar->setValue(1);
  Button2->hide();
  SetInputsEnabled(true);
  PageControl1->setCurrentWidget(page_before_run_);
  RestoreFocus();
}

void TForm1::ShowWarnedPages(const std::vector<tarvik::WarnedPage>& warned) {
  ListBox1->clear();
  const QDir site(HtmlName->text());
  for (const tarvik::WarnedPage& page : warned) {
    // The form of arg() that takes several strings fills the places in one pass, so a "%1" in a
    // page's name is not taken for a place to fill.
    const QString line = QString("%1:%2: %3")
                             .arg(site.relativeFilePath(tarvik::FromPath(page.page)),
                                  QString::number(page.first.first_line),
                                  QString::fromStdString(tarvik::WarningText(page.first)));
    auto* item = new QListWidgetItem(line, ListBox1);
    item->setToolTip(tarvik::FromPath(page.page) + ":\n" +
                     QString::fromStdString(tarvik::WarningInPlainWords(page.first)));
  }
  // Two whole rows, not a sliver of a third, in the room between the boxes.
  if (!warned.empty()) {
    // Rows of 14 pixels give a height of 28, and rows of 20 stop at 32. The list must hold a row
    // here, as the hint for a row that is not there is -1.
    ListBox1->resize(ListBox1->width(), std::min(32, 2 * ListBox1->sizeHintForRow(0)));
  }
  ListBox1->setVisible(!warned.empty());
}

void TForm1::RememberReplaced(std::vector<tarvik::ReplacedFile> files,
                              tarvik::BackupFolder::Naming naming, QString what) {
  replaced_ = std::move(files);
  replaced_naming_ = naming;
  replaced_what_ = std::move(what);
  UndoCompress1->setEnabled(!replaced_.empty());
}

void TForm1::UndoCompress1Click() {
  if (running_ || replaced_.empty()) return;
  // Files and text are taken out before the call below clears both members. The naming is passed
  // back unchanged, so the worker's capture still finds it.
  const std::vector<tarvik::ReplacedFile> files = std::move(replaced_);
  const QString what = replaced_what_;
  // Once per run: what it put back is the last change now, itself undone by a restore.
  RememberReplaced({}, replaced_naming_, {});
  running_ = true;
  SetBusyPointer(true);
  SetInputsEnabled(false);
  OnRunThread(
      this, &pool_,
      [files, naming = replaced_naming_] {
        return tarvik::PutBack(tarvik::DefaultBackupFolder(), naming, files, tarvik::CoreCount());
      },
      [this, what](const tarvik::PutBackResult& result) {
        EndUndo();
        const QString text = Message(tarvik::PutBackText(tarvik::ToPath(what), result));
        if (result.failures.empty()) {
          ShowMessage(text);
        } else {
          tarvik::ShowErrorBox(this, text);
        }
      },
      [this] { EndUndo(); });
}

// Undoes the state UndoCompress1Click set. It runs before the result or the error is shown, so the
// window is usable again once the box is closed.
void TForm1::EndUndo() {
  running_ = false;
  SetBusyPointer(false);
  SetInputsEnabled(true);
  PageControl1->setCurrentWidget(TabSheet1);
  PageControl1->setFocus();
}

void TForm1::Backups1Click() {
  if (running_) return;
  const QString path = HtmlName->text();
  if (path.isEmpty()) {
    ShowMessage("Choose a page or a folder first: its backups are listed.");
    return;
  }
  BackupsDialog dialog(tarvik::FromPath(tarvik::DefaultBackupFolder()), path, this);
  dialog.exec();
}
