// A whole run through the window, offscreen, on a generated 100 MB page of about two
// million lines, timed from the Compress command to the Stats page, next to the same run
// through qor. Both compress in place with the backup, as a user would.
//   window_bench [RUNS]      (default: 5; the best of them counts)

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QTabWidget>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Unit1.h"
#include "pages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Puts a fresh copy of the page in place and drops the backup of the run before, so that
// every run writes its backup anew, and starts from a disk with nothing left to write.
void PrepareRun(const fs::path& page, const fs::path& input, const fs::path& backups) {
  fs::copy_file(page, input, fs::copy_options::overwrite_existing);
  fs::remove_all(backups);
  fs::create_directories(backups);
  ::sync();
}

double Milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

bool Compressed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string start(10, '\0');
  in.read(start.data(), 10);
  return start == tarvik::kMarker;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  const char* temp = std::getenv("TMPDIR");
  std::string pattern = std::string(temp != nullptr ? temp : "/var/tmp") + "/window-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    return 1;
  }
  const fs::path work = pattern;
  const fs::path page = work / "page.htm";
  const fs::path input = work / "in.htm";
  const fs::path backups = work / "data/tarvik/Backup";
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString(work / "data"));
  const std::string bytes = tarvik::bench::MakePage(tarvik::bench::kPageSize);
  std::ofstream(page, std::ios::binary) << bytes;

  QApplication application(argc, argv);
  TForm1 form;
  form.show();
  QApplication::processEvents();
  auto* pages = form.findChild<QTabWidget*>("PageControl1");
  auto* compress = form.findChild<QToolButton*>("SpeedButton3");
  std::optional<Clock::time_point> stats_shown;
  QObject::connect(pages, &QTabWidget::currentChanged, &form, [&](int index) {
    if (pages->widget(index)->objectName() == "TabSheet3") stats_shown = Clock::now();
  });
  form.findChild<QLineEdit*>("HtmlName")->setText(QString::fromStdString(input));
  form.findChild<QComboBox*>("OutputFilename")->setEditText(QString::fromStdString(input));

  double window_ms = 1e300;
  double qor_ms = 1e300;
  bool all_compressed = true;
  for (int run = 0; run < runs; ++run) {
    PrepareRun(page, input, backups);
    pages->setCurrentIndex(0);
    stats_shown.reset();
    const Clock::time_point start = Clock::now();
    form.findChild<QAction*>("Compress1")->trigger();
    // The run goes on a thread of its own; the window takes commands again when it ends.
    while (!compress->isEnabled()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (stats_shown) window_ms = std::min(window_ms, Milliseconds(*stats_shown - start));
    all_compressed = all_compressed && stats_shown && Compressed(input);

    PrepareRun(page, input, backups);
    const Clock::time_point qor_start = Clock::now();
    const int status = QProcess::execute(
        QOR_PATH,
        {"-q", "--backup-dir", QString::fromStdString(backups), QString::fromStdString(input)});
    qor_ms = std::min(qor_ms, Milliseconds(Clock::now() - qor_start));
    all_compressed = all_compressed && status == 0 && Compressed(input);
  }
  fs::remove_all(work);
  if (!all_compressed) {
    std::fprintf(stderr, "window_bench: a run did not compress the page\n");
    return 1;
  }

  const double megabytes = bytes.size() / 1e6;
  std::printf("page: %.0f MB, %zu lines; best of %d runs, in place with backup\n", megabytes,
              static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')), runs);
  std::printf("%-40s %8.0f ms %6.0f MB/s\n", "window: Compress to the Stats page", window_ms,
              megabytes / window_ms * 1000);
  std::printf("%-40s %8.0f ms %6.0f MB/s\n", "qor: the same run", qor_ms,
              megabytes / qor_ms * 1000);
  std::printf("window / qor: %.2f\n", window_ms / qor_ms);
  return 0;
}
