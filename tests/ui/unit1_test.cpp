#include "Unit1.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "Unit2.h"
#include "chart.h"
#include "temp_folder.h"
#include "widget_testing.h"

namespace {

using tarvik::testing::OpenedUrls;
using tarvik::testing::ReadBytes;
using tarvik::testing::TempFolder;
using tarvik::testing::WhenShown;
using tarvik::testing::WriteBytes;

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir / "data"));
    QDir().mkpath(QString::fromStdString(dir / "site"));
    form = std::make_unique<TForm1>();
    about = new TAboutBox(form.get());
    form->SetAboutBox(about);
    form->show();
  }
  ~WindowTest() override { QDir::setCurrent(start_folder); }

  template <typename T>
  T* Find(const char* name) const {
    T* found = form->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QString Page(const std::string& name, const std::string& bytes) {
    WriteBytes(dir / ("site/" + name), bytes);
    return QString::fromStdString(dir / ("site/" + name));
  }
  void SetPaths(const QString& input, const QString& output) {
    Find<QLineEdit>("HtmlName")->setText(input);
    Find<QComboBox>("OutputFilename")->setEditText(output);
  }
  QStringList History() {
    QStringList items;
    auto* box = Find<QComboBox>("OutputFilename");
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
  }
  // Shows the choosing dialog through `button` and types `path` into it.
  QStringList Choose(const char* button, const QString& path) {
    QStringList filters;
    WhenShown<QFileDialog>([&](QFileDialog* dialog) {
      filters = dialog->nameFilters();
      filters.prepend(dialog->selectedNameFilter());
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      name->clear();
      // At a person's pace: keys faster than the dialog lists the folders leave it
      // selecting the folders typed on the way.
      QTest::keyClicks(name, path, Qt::NoModifier, 15);
      // Should it never settle, the click below says what the dialog took instead.
      static_cast<void>(
          QTest::qWaitFor([&] { return dialog->selectedFiles() == QStringList{path}; }, 5000));
      // The completer's list may have opened on the typed path and would take the Enter.
      if (name->completer() != nullptr) name->completer()->popup()->hide();
      dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
      if (dialog->isVisible()) {
        ADD_FAILURE() << "the dialog took no " << path.toStdString() << ": "
                      << dialog->selectedFiles().join("|").toStdString();
        dialog->reject();
      }
    });
    QTest::mouseClick(Find<QToolButton>(button), Qt::LeftButton);
    return filters;
  }
  // Answers the next message box and returns its title and text.
  void AnswerMessage(QString* title, QString* text, QMessageBox::Icon* icon = nullptr) {
    WhenShown<QMessageBox>([=](QMessageBox* box) {
      *title = box->windowTitle();
      *text = box->text();
      if (icon != nullptr) *icon = box->icon();
      box->button(QMessageBox::Ok)->click();
    });
  }
  // Of the controls that take input, those enabled now.
  QStringList EnabledInputs() const {
    QStringList enabled;
    for (const QString& name : kInputs) {
      if (form->findChild<QWidget*>(name)->isEnabled()) enabled << name;
    }
    if (form->findChild<QTabWidget*>("PageControl1")->tabBar()->isEnabled()) enabled << "tabs";
    return enabled;
  }
  const QStringList kInputs = {"MainMenu1",    "SpeedButton3",   "SpeedButton4",
                               "SpeedButton5", "SpeedButton6",   "HtmlName",
                               "SpeedButton1", "OutputFilename", "SpeedButton2"};
  QVector<double> ChartValues() {
    QVector<double> values;
    for (const auto& bar : form->findChild<tarvik::BarSeries*>("Series1")->bars()) {
      values << bar.value;
    }
    return values;
  }

  TempFolder dir;
  QString start_folder = QDir::currentPath();
  std::unique_ptr<TForm1> form;
  TAboutBox* about;
};

TEST_F(WindowTest, LaysOutTheWindowAsDrawn) {
  EXPECT_EQ(form->windowTitle(), "QOR! <HTML>");
  EXPECT_EQ(form->centralWidget()->size(), QSize(414, 312));
  EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "not resizable";
  EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
  auto* pages = Find<QTabWidget>("PageControl1");
  ASSERT_EQ(pages->count(), 3);
  EXPECT_EQ(pages->tabText(0), "File Manager");
  EXPECT_EQ(pages->tabText(1), "Progress");
  EXPECT_EQ(pages->tabText(2), "Stats");
  EXPECT_EQ(pages->currentWidget()->objectName(), "TabSheet1");
  for (const char* name : {"ProgressBar1", "ProgressBar2", "ProgressBar3"}) {
    auto* bar = Find<QProgressBar>(name);
    EXPECT_EQ(bar->minimum(), 1) << name;
    EXPECT_EQ(bar->maximum(), 100) << name;
    EXPECT_EQ(bar->value(), 1) << name;
    EXPECT_FALSE(bar->isTextVisible()) << name;
  }
  EXPECT_TRUE(QDir(QString::fromStdString(dir / "data/tarvik/Backup")).exists())
      << "the window makes the backup folder";
}

TEST_F(WindowTest, EveryWayOfGivingACommandReachesItsEntry) {
  const QString page = Page("route.htm", "  <p>a</p>\n");
  OpenedUrls opened;
  const QUrl help = QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/quillet.html");
  auto menu = [&](const char* name) { return [=, this] { Find<QAction>(name)->trigger(); }; };
  auto toolbar = [&](const char* name) {
    return [=, this] { QTest::mouseClick(Find<QToolButton>(name), Qt::LeftButton); };
  };
  struct Route {
    const char* way;
    std::function<void()> give;
    const char* effect;
  };
  const std::vector<Route> routes = {
      {"menu Action > Compress", menu("Compress1"), "compress"},
      {"toolbar Compress", toolbar("SpeedButton3"), "compress"},
      {"menu Action > Preview", menu("Preview1"), "preview"},
      {"toolbar Preview", toolbar("SpeedButton5"), "preview"},
      {"menu Help > Contents", menu("Contents1"), "help"},
      {"toolbar Help", toolbar("SpeedButton4"), "help"},
      {"menu Help > About", menu("About1"), "about"},
      {"menu File > Exit", menu("Exit1"), "exit"},
      {"toolbar Exit", toolbar("SpeedButton6"), "exit"},
  };
  for (const Route& route : routes) {
    const std::string effect = route.effect;
    form->show();
    opened.urls.clear();
    if (effect == "compress") {
      WriteBytes(dir / "site/route.htm", "  <p>a</p>\n");
      SetPaths(page, page);
      route.give();
      EXPECT_EQ(ReadBytes(dir / "site/route.htm"), "<!--QOR--><p>a</p>") << route.way;
    } else if (effect == "preview") {
      route.give();
      EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(page)}) << route.way;
    } else if (effect == "help") {
      route.give();
      EXPECT_EQ(opened.urls, QList<QUrl>{help}) << route.way;
    } else if (effect == "about") {
      QString product;
      WhenShown<TAboutBox>([&](TAboutBox* box) {
        product = box->findChild<QLabel*>("ProductName")->text();
        QTest::mouseClick(box->findChild<QPushButton*>("OKButton"), Qt::LeftButton);
      });
      route.give();
      EXPECT_EQ(product, "QOR! <HTML>") << route.way;
      EXPECT_FALSE(about->isVisible()) << route.way;
    } else {
      QTimer::singleShot(0, route.give);
      QTimer::singleShot(5000, [] { QApplication::exit(1); });
      EXPECT_EQ(QApplication::exec(), 0) << route.way << ": the event loop ends";
      EXPECT_FALSE(form->isVisible()) << route.way;
    }
  }
}

TEST_F(WindowTest, RunsAPageThroughTheWindow) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += "\t<li>item " + std::to_string(i) + "</li>\n";
  const QString page = Page("list.htm", bytes);
  SetPaths(page, page);

  struct Moment {
    QString sheet;
    QStringList enabled_inputs;
    bool busy;
  };
  QVector<Moment> during;
  QObject::connect(
      Find<QProgressBar>("ProgressBar2"), &QProgressBar::valueChanged, form.get(), [&] {
        during << Moment{Find<QTabWidget>("PageControl1")->currentWidget()->objectName(),
                         EnabledInputs(), QApplication::overrideCursor() != nullptr};
        if (during.size() == 50)
          form->grab().save(QString(ARTEFACT_DIR) + "/window-during-run.png");
      });
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);

  ASSERT_GT(during.size(), 50);
  const Moment& middle = during[during.size() / 2];
  EXPECT_EQ(middle.sheet, "TabSheet2");
  EXPECT_EQ(middle.enabled_inputs, QStringList{}) << "no input during the run";
  EXPECT_TRUE(middle.busy);

  EXPECT_EQ(Find<QTabWidget>("PageControl1")->currentWidget()->objectName(), "TabSheet3");
  EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"}) << "input is back after the run";
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  for (const char* name : {"ProgressBar1", "ProgressBar2", "ProgressBar3"}) {
    EXPECT_EQ(Find<QProgressBar>(name)->value(), 1) << name << " is back at its start";
  }
  const std::string compressed = ReadBytes(dir / "site/list.htm");
  EXPECT_TRUE(compressed.starts_with("<!--QOR--><li>item 0</li> <li>item 1</li>"));
  EXPECT_EQ(ReadBytes(dir / "data/tarvik/Backup/list.bak"), bytes);
  const double original = bytes.size();
  const double size = compressed.size();
  EXPECT_EQ(ChartValues(), (QVector<double>{(original - size) / original * 100, original, size}));
  auto* series = form->findChild<tarvik::BarSeries*>("Series1");
  EXPECT_EQ(series->bars()[0].label, "Percent Compressed");
  EXPECT_EQ(series->bars()[1].colour, QColor(Qt::blue));

  // The page is compressed now: it is refused and the chart keeps its bars.
  QString title, text;
  AnswerMessage(&title, &text);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  EXPECT_EQ(title, "QOR");
  EXPECT_EQ(text, "This file is already compressed.");
  EXPECT_EQ(ChartValues(), (QVector<double>{(original - size) / original * 100, original, size}));
}

TEST_F(WindowTest, ChoosersFillThePathsAndTheHistory) {
  const QString first = Page("first.htm", "a\n");
  QDir().mkpath(QString::fromStdString(dir / "other"));
  WriteBytes(dir / "other/second.html", "b\n");
  const QString second = QString::fromStdString(dir / "other/second.html");
  auto* output = Find<QComboBox>("OutputFilename");

  // The output chooser before any input: no filter yet, a name that does not exist yet.
  const QString typed = QString::fromStdString(dir / "site/new.htm");
  const QStringList untouched = Choose("SpeedButton2", typed);
  EXPECT_FALSE(untouched.contains("Html files (*.htm)")) << untouched.join("|").toStdString();
  EXPECT_EQ(output->currentText(), typed);
  EXPECT_TRUE(History().isEmpty());
  EXPECT_EQ(QDir::currentPath(), QString::fromStdString(dir / "site"));

  output->setEditText("");
  const QStringList filters = Choose("SpeedButton1", first);
  EXPECT_EQ(filters,
            (QStringList{"Html files (*.htm)", "Html files (*.html)", "Html files (*.htm)"}));
  EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), first);
  EXPECT_EQ(output->currentText(), first) << "the input is its own output";
  EXPECT_EQ(History(), QStringList{first});

  Choose("SpeedButton1", second);
  EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), second);
  EXPECT_EQ(output->currentText(), first);
  EXPECT_EQ(History(), (QStringList{first, second}));
  EXPECT_EQ(QDir::currentPath(), QString::fromStdString(dir / "other"));

  QTest::keyClick(output->lineEdit(), Qt::Key_Return);
  QTest::keyClick(output->lineEdit(), Qt::Key_Return);
  QTest::keyClick(output->lineEdit(), Qt::Key_A);
  EXPECT_EQ(History(), (QStringList{first, second, first, first}))
      << "Enter adds, other keys do not";
}

TEST_F(WindowTest, PreviewOpensOnlyAPageThatWasAccepted) {
  OpenedUrls opened;
  form->Preview1Click();
  EXPECT_TRUE(opened.urls.isEmpty()) << "before any run";

  const QString good = Page("good.htm", "x\n");
  SetPaths(good, "good-out.htm");
  QDir::setCurrent(QString::fromStdString(dir / "site"));
  form->Image1Click();
  QDir::setCurrent(start_folder);
  form->Preview1Click();
  const QString output = QString::fromStdString(dir / "site/good-out.htm");
  EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(output)})
      << "the output as it was written, though the current folder changed";
  EXPECT_EQ(QDir::currentPath(), QString::fromStdString(dir / "site"));

  const QString refused = Page("refused.htm", "startit()\n");
  QString title, text;
  AnswerMessage(&title, &text);
  SetPaths(refused, refused);
  form->Image1Click();
  EXPECT_EQ(text, "Unable to compress a Ravelcoded file.");
  opened.urls.clear();
  form->Preview1Click();
  EXPECT_TRUE(opened.urls.isEmpty()) << "after a refused run";
}

TEST_F(WindowTest, ShowsAFailureInTheErrorBoxAndStaysUsable) {
  const QString page = Page("page.htm", "x\n");
  SetPaths(page, QString::fromStdString(dir / "missing/out.htm"));
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  AnswerMessage(&title, &text, &icon);
  Find<QAction>("Compress1")->trigger();
  EXPECT_EQ(title, "QOR");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(text, QString::fromStdString("Cannot write \"" + (dir / "missing/out.htm") +
                                         "\": No such file or directory"));
  EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"});
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(ReadBytes(dir / "site/page.htm"), "x\n");

  Find<QComboBox>("OutputFilename")->setEditText(page);
  Find<QAction>("Compress1")->trigger();
  EXPECT_EQ(ReadBytes(dir / "site/page.htm"), "<!--QOR-->x") << "the next command works";
}

TEST_F(WindowTest, FindsTheHelpPageWhereItIsInstalled) {
  const QString root = QString::fromStdString(dir.path().string());
  QDir().mkpath(root + "/bin");
  EXPECT_EQ(FindHelpFile(root + "/bin"), "") << "none: nothing to open";
  QDir().mkpath(root + "/share/tarvik");
  WriteBytes(dir / "share/tarvik/quillet.html", "<p>help</p>");
  EXPECT_EQ(FindHelpFile(root + "/bin"), root + "/share/tarvik/quillet.html");
  WriteBytes(dir / "bin/quillet.html", "<p>help</p>");
  EXPECT_EQ(FindHelpFile(root + "/bin"), root + "/bin/quillet.html");
}

TEST_F(WindowTest, SavesAPictureOfEachPage) {
  const QString page = Page("shot.htm", "<html>\n  <body>\n\t<p>Hello</p>\n  </body>\n</html>\n");
  SetPaths(page, page);
  form->Image1Click();
  auto* pages = Find<QTabWidget>("PageControl1");
  for (int i = 0; i < pages->count(); ++i) {
    pages->setCurrentIndex(i);
    const QString file = QString(ARTEFACT_DIR) + "/window-page-" + QString::number(i + 1) + ".png";
    EXPECT_TRUE(form->grab().save(file)) << file.toStdString();
  }
  EXPECT_TRUE(about->grab().save(QString(ARTEFACT_DIR) + "/about-box.png"));
}

}  // namespace
