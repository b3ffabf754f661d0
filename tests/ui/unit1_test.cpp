/*
 * Drives the real main window by mouse, keyboard, drops and menus, and checks the files, messages
 * and widgets that result. WindowTest builds a window over a temporary folder that also holds its
 * backups, and SiteWindowTest adds a generated site of 200 pages. Dialogs open while the test is
 * busy clicking, so the handler that answers one is registered with WhenShown before the action
 * that opens it. A run goes on after the click returns, so the tests wait in WaitForRun before
 * reading files. HeldRun and SiteGate stop a run at a known point, so that a cancel in the middle
 * can be tested.
 */
#include "Unit1.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "Unit2.h"
#include "backups_dialog.h"
#include "chart.h"
#include "temp_folder.h"
#include "ui_support.h"
#include "widget_testing.h"

namespace {

using tarvik::testing::FilesBelow;
using tarvik::testing::NamesIn;
using tarvik::testing::OpenedUrls;
using tarvik::testing::ReadBytes;
using tarvik::testing::TempFolder;
using tarvik::testing::WhenShown;
using tarvik::testing::WriteBytes;

// Holds one shown and active window for each test, with helpers that act on it as a person would.
// Widgets are found by object name, so renaming one in the window breaks the tests that look for
// it.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    // The data folder has to be set before the window is made, since the window creates its backup
    // folder below it. From here on backups land in data/tarvik/Backup of this test's own folder.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir / "data"));
    QDir().mkpath(QString::fromStdString(dir / "site"));
    // The file dialog opens where the program started, here on a folder of pages.
    WriteBytes(dir / "site/index.html", std::string(1170, 'x'));
    // The folder the program was in has been kept already: start_folder is initialised before this
    // body runs.
    QDir::setCurrent(QString::fromStdString(dir / "site"));
    form = std::make_unique<TForm1>();
    about = new TAboutBox(form.get());
    form->SetAboutBox(about);
    form->show();
    form->activateWindow();
    // Keys are sent to whatever has the focus, and there is no focus widget until the window is
    // active.
    EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }
  // The body of a destructor runs before the members go, so the current folder is left before
  // `dir` removes it.
  ~WindowTest() override { QDir::setCurrent(start_folder); }

  template <typename T>
  T* Find(const char* name) const {
    // A missing widget is reported by its name, which tells more than the failure that follows
    // from the null pointer returned.
    T* found = form->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  // Writes a page into the site folder and returns its full path. A page of that name is
  // overwritten, which the tests use to put back the text a run has compressed.
  QString Page(const std::string& name, const std::string& bytes) {
    WriteBytes(dir / ("site/" + name), bytes);
    return QString::fromStdString(dir / ("site/" + name));
  }
  // Puts texts straight into both boxes, with no dialog and no keys. Tests of what choosing or
  // typing does use Choose, ClickIntoFocus or TypeOutput in its place.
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
  // Where a person's keys land now: an open popup list takes them, else the focus.
  static QWidget* KeyTarget() {
    // The target is looked up anew for each key by the callers, because one key may open or close
    // a list and so change where the next one belongs.
    if (QWidget* popup = QApplication::activePopupWidget()) return popup;
    return QApplication::focusWidget();
  }
  // Clicks `widget` into the focus, as a person does before typing, and returns the
  // widget that has the focus then.
  QWidget* ClickIntoFocus(QWidget* widget) {
    // A window manager makes the window clicked on the active one; offscreen, the test does.
    widget->window()->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(widget->window()));
    // A third across and half way down is a point on the text part of a box, away from the buttons
    // at its right end.
    QPoint where(widget->width() / 3, widget->height() / 2);
    // The click lands on the part of the widget under the pointer.
    if (QWidget* part = widget->childAt(where)) {
      where = part->mapFrom(widget, where);
      // The position is translated along with the change of widget, as a click is given in the
      // coordinates of the widget that receives it.
      widget = part;
    }
    QTest::mouseClick(widget, Qt::LeftButton, {}, where);
    EXPECT_NE(QApplication::focusWidget(), nullptr);
    // What has the focus may be the box itself or the line edit within it, so callers send their
    // keys to this result and not to the widget they passed in.
    return QApplication::focusWidget();
  }
  // Types `path` over whatever the output box holds, as a person does.
  void TypeOutput(const QString& path) {
    QWidget* keys = ClickIntoFocus(Find<QComboBox>("OutputFilename"));
    // Selecting everything first makes the first typed character replace the old text. With an
    // empty `path` nothing is typed and the old text stays selected; a caller that wants the box
    // empty must still press Backspace.
    QTest::keyClick(keys, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(keys, path);
  }
  // Drops `urls` where a file manager drops them: on the widget under the pointer.
  static bool Drop(QWidget* on, const QList<QUrl>& urls) {
    // The data may live on the stack, since sendEvent returns only after the event has been
    // handled.
    QMimeData data;
    data.setUrls(urls);
    data.setText(urls.value(0).toString());
    const QPoint where(on->width() / 3, on->height() / 2);
    QWidget* target = on->childAt(where) != nullptr ? on->childAt(where) : on;
    const QPoint at = target->mapFrom(on, where);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // A widget that turns the drag away gets no drop, as in a real drag. False therefore means
    // refused at either step.
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    return dropped.isAccepted();
  }
  struct Chosen {
    QString title;
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    QStringList filters;  // the selected one first, then the list
    QString name_shown;   // in the name box as the dialog opened
    QStringList clipped;  // columns of the file list too narrow for their contents
  };
  // Shows the choosing dialog through `button` and types `path` into it, then Enter, with
  // the keyboard as a person does.
  Chosen Choose(const char* button, const QString& path) {
    // Filled in by the handler and returned right after the click at the end, so the dialog has to
    // open, be answered and close within that click. For the same reason each path through the
    // handler has to leave the dialog closed.
    Chosen chosen;
    WhenShown<QFileDialog>(&pollers, [&](QFileDialog* dialog) {
      chosen.title = dialog->windowTitle();
      chosen.mode = dialog->acceptMode();
      chosen.filters = dialog->nameFilters();
      chosen.filters.prepend(dialog->selectedNameFilter());
      if (!QTest::qWaitForWindowActive(dialog)) ADD_FAILURE() << "the dialog is not active";
      // The dialog gives its name box the focus as it settles; on a busy machine, later.
      static_cast<void>(QTest::qWaitFor(
          [&] {
            QWidget* focus = QApplication::focusWidget();
            return qobject_cast<QLineEdit*>(focus) != nullptr && dialog->isAncestorOf(focus);
          },
          5000));
      // The wait above may have run out, so the focus is looked at again. Rejecting the dialog
      // lets the click that opened it return, and the test fails without hanging.
      auto* name = qobject_cast<QLineEdit*>(QApplication::focusWidget());
      if (name == nullptr) {
        ADD_FAILURE() << "the name box does not have the focus";
        dialog->reject();
        return;
      }
      chosen.name_shown = name->text();
      // Once the folder is listed, every column but the names (which may be of any
      // length) shows its texts whole.
      if (auto* view = dialog->findChild<QTreeView*>("treeView"); view && view->isVisible()) {
        // The folder is listed in the background. The result of the wait is dropped because a
        // folder with nothing to show is no failure.
        static_cast<void>(
            QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) > 0; }, 2000));
        const QFontMetrics metrics(view->font());
        for (int column = 1; column < view->header()->count(); ++column) {
          if (view->isColumnHidden(column)) continue;
          const QString heading = view->model()->headerData(column, Qt::Horizontal).toString();
          // The width a column needs is that of its widest text, heading included, and 4 pixels
          // more are asked for as a margin.
          int needed = metrics.horizontalAdvance(heading);
          for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
            const QModelIndex index = view->model()->index(row, column, view->rootIndex());
            needed = std::max(needed, metrics.horizontalAdvance(index.data().toString()));
          }
          if (view->columnWidth(column) < needed + 4) chosen.clipped << heading;
        }
      }
      dialog->grab().save(QString(ARTEFACT_DIR) + "/file-dialog-" +
                          dialog->windowTitle().toLower().replace(' ', '-') + ".png");
      // What the box already shows is selected so that the typed path replaces it; name_shown was
      // read before this.
      QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
      // At a person's pace: keys faster than the dialog lists the folders leave it
      // selecting the folders typed on the way.
      for (const QChar character : path) {
        // The target is asked for at every character, since the completer's list may open in the
        // middle of the path and take the keys from then on.
        QTest::keyClicks(KeyTarget(), QString(character), Qt::NoModifier, 15);
      }
      // Enter is held back until the dialog has understood the whole path. If that takes too long
      // the test goes on, and the check at the end reports what was selected.
      static_cast<void>(
          QTest::qWaitFor([&] { return dialog->selectedFiles() == QStringList{path}; }, 5000));
      // The completer's list may stand open on the typed name; Enter goes where keys go.
      QTest::keyClick(KeyTarget(), Qt::Key_Return);
      // Enter on an open list takes its entry; a person then presses it once more.
      if (dialog->isVisible() && KeyTarget() != nullptr) {
        QTest::keyClick(KeyTarget(), Qt::Key_Return);
      }
      // A dialog still open now would keep the click below from returning, so it is reported and
      // closed by force.
      if (dialog->isVisible()) {
        ADD_FAILURE() << "the dialog took no " << path.toStdString() << ": "
                      << dialog->selectedFiles().join("|").toStdString();
        dialog->reject();
      }
    });
    QTest::mouseClick(Find<QToolButton>(button), Qt::LeftButton);
    return chosen;
  }
  // Answers the next message box with `answer` and returns its title and text.
  void AnswerMessage(QString* title, QString* text, QMessageBox::Icon* icon = nullptr,
                     QMessageBox::StandardButton answer = QMessageBox::Ok) {
    // The function returns before the box appears, so the pointers are copied into the handler.
    // The variables they point to have to live until the box has been answered.
    WhenShown<QMessageBox>(&pollers, [=](QMessageBox* box) {
      *title = box->windowTitle();
      *text = box->text();
      // The icon is optional; a null pointer means that the caller does not ask for it.
      if (icon != nullptr) *icon = box->icon();
      QAbstractButton* button = box->button(answer);
      // A wrong button is reported with the text of the box, and the box is closed, because an
      // open message box would leave the window waiting.
      if (button == nullptr) {
        ADD_FAILURE() << "no such button in \"" << box->text().toStdString() << "\"";
        box->reject();
        return;
      }
      QTest::mouseClick(button, Qt::LeftButton);
    });
  }
  // Of the controls that take input, those enabled now.
  QStringList EnabledInputs() const {
    // The names come in the order of kInputs with "tabs" last, so the result can be compared with
    // a whole list: empty during a run, kInputs and "tabs" before and after it.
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
  // The values are in the order of the bars: percent saved, original size, compressed size. An
  // empty list means that the chart shows no run.
  QVector<double> ChartValues() {
    QVector<double> values;
    for (const auto& bar : form->findChild<tarvik::BarSeries*>("Series1")->bars()) {
      values << bar.value;
    }
    return values;
  }
  QString CurrentPage() { return Find<QTabWidget>("PageControl1")->currentWidget()->objectName(); }
  // Waits, as a person does, until the window takes commands again after a run.
  void WaitForRun() {
    // The Compress button is disabled by the click that starts a run, so seeing it enabled again
    // means the run has ended. Where a click was refused and no run began, the wait is over at
    // once. Two minutes leave room for the large pages on a slow machine.
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return Find<QToolButton>("SpeedButton3")->isEnabled(); }, 120000))
        << "the run ends";
  }

  // Declared first and therefore destroyed last, after the window, so that nothing in the window
  // outlives the folder it works in.
  TempFolder dir;
  QString start_folder = QDir::currentPath();
  std::unique_ptr<TForm1> form;
  TAboutBox* about;
  // Declared last, so that pollers a test left waiting go first.
  QObject pollers;
};

TEST_F(WindowTest, LaysOutTheWindowAsDrawn) {
  EXPECT_EQ(form->windowTitle(), "QOR! <HTML>");
  EXPECT_EQ(form->centralWidget()->size(), QSize(414, 312));
  // Equal minimum and maximum sizes are what keep the window from being resized.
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
    // The bars rest at 1 and not at 0, so a value above 1 is what shows, in the later tests, that
    // a run has begun to move them.
    EXPECT_EQ(bar->minimum(), 1) << name;
    EXPECT_EQ(bar->maximum(), 100) << name;
    EXPECT_EQ(bar->value(), 1) << name;
    EXPECT_FALSE(bar->isTextVisible()) << name;
  }
  // The folder is there before the first run, made by the window itself below the data folder set
  // in the fixture.
  EXPECT_TRUE(QDir(QString::fromStdString(dir / "data/tarvik/Backup")).exists())
      << "the window makes the backup folder";
  for (const char* name : {"SpeedButton1", "SpeedButton2", "SpeedButton3", "SpeedButton4",
                           "SpeedButton5", "SpeedButton6"}) {
    EXPECT_FALSE(Find<QToolButton>(name)->toolTip().isEmpty()) << name << " has a tooltip";
  }
}

// What keeps a label's text from showing whole: its own size, its parent's edge, or a
// control drawn over it.
QStringList ClippedLabels(QWidget* window) {
  QStringList clipped;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    // Children of a window include the labels of the dialogs it owns, which are skipped here and
    // checked when their own window is passed.
    if (label->text().isEmpty() || label->window() != window) continue;
    const QString name = label->text();
    QSize needed = label->sizeHint();
    // A label that wraps has no single natural size: its width is taken as given and the height is
    // worked out for it.
    if (label->wordWrap()) needed = QSize(label->width(), label->heightForWidth(label->width()));
    if (label->width() < needed.width() || label->height() < needed.height()) {
      clipped << name + ": smaller than its text";
    }
    QWidget* parent = label->parentWidget();
    if (!parent->rect().contains(label->geometry())) clipped << name + ": beyond its parent";
    for (QWidget* sibling : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      // Whether a sibling is hidden is asked rather than whether it is visible, as the About box
      // is checked while it is not shown and nothing in it would count as visible.
      if (sibling != label && !sibling->isHidden() &&
          sibling->geometry().intersects(label->geometry())) {
        clipped << name + ": under " + sibling->objectName();
      }
    }
  }
  return clipped;
}

TEST_F(WindowTest, ShowsEveryLabelWhole) {
  EXPECT_EQ(ClippedLabels(form.get()), QStringList{});
  EXPECT_EQ(ClippedLabels(about), QStringList{});
  // Where they fit, the labels keep their places over the boxes they name.
  for (QLabel* label : Find<QWidget>("TabSheet1")->findChildren<QLabel*>()) {
    // Moving a label sideways would also make it fit, so its left edge is pinned; the height may
    // change.
    EXPECT_EQ(label->x(), 12) << label->text().toStdString();
  }
}

// Gives every command through its menu entry and its toolbar button, and checks the effect and not
// the call. The order of the table matters: Preview opens the output of the last run, so the
// Compress routes come before it.
TEST_F(WindowTest, EveryWayOfGivingACommandReachesItsEntry) {
  const QString page = Page("route.htm", "  <p>a</p>\n");
  OpenedUrls opened;
  // The help page is expected beside the test program, where the window looks first.
  const QUrl help = QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/quillet.html");
  // Both helpers return a function that acts later, so the name is copied in and the widget is
  // looked up when the route is given.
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
    // The Exit route hides the window, so it is shown again before the next route.
    form->show();
    opened.urls.clear();
    if (effect == "compress") {
      // The page is written anew each time, as the route before has compressed it and a compressed
      // page is refused.
      WriteBytes(dir / "site/route.htm", "  <p>a</p>\n");
      SetPaths(page, page);
      route.give();
      WaitForRun();
      EXPECT_EQ(ReadBytes(dir / "site/route.htm"), "<!--QOR--><p>a</p>") << route.way;
    } else if (effect == "preview") {
      route.give();
      EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(page)}) << route.way;
    } else if (effect == "help") {
      route.give();
      EXPECT_EQ(opened.urls, QList<QUrl>{help}) << route.way;
    } else if (effect == "about") {
      QString product;
      QPoint centre, screen_centre;
      QList<int> line_centres;
      // The box is measured while it is open, and clicking OK closes it, so everything has to be
      // read in the handler before that click.
      WhenShown<TAboutBox>(&pollers, [&](TAboutBox* box) {
        product = box->findChild<QLabel*>("ProductName")->text();
        centre = box->frameGeometry().center();
        screen_centre = box->screen()->availableGeometry().center();
        for (const char* line : {"ProductName", "Version", "Copyright", "Comments"}) {
          auto* label = box->findChild<QLabel*>(line);
          // What should line up is the text and not its label. A centred text 40 wide in a label
          // at 10 and 100 wide starts at 10 + (100 - 40) / 2 = 40 and has its centre at 60; a
          // label aligned left starts its text at its own left edge.
          const int text_width = label->fontMetrics().horizontalAdvance(label->text());
          const int text_left = label->alignment() & Qt::AlignHCenter
                                    ? label->x() + (label->width() - text_width) / 2
                                    : label->x();
          line_centres << text_left + text_width / 2;
        }
        QTest::mouseClick(box->findChild<QPushButton*>("OKButton"), Qt::LeftButton);
      });
      route.give();
      EXPECT_EQ(product, "QOR! <HTML>") << route.way;
      // Two pixels allow for halves lost when odd sizes are divided.
      EXPECT_LE((centre - screen_centre).manhattanLength(), 2) << "centred on the screen";
      for (int line_centre : line_centres) {
        EXPECT_NEAR(line_centre, line_centres[0], 2) << "the lines stand centred alike";
      }
      EXPECT_FALSE(about->isVisible()) << route.way;
    } else {
      // The command is put in the queue so that it runs inside the event loop started below; given
      // now, it would ask a loop to end that has not begun.
      QTimer::singleShot(0, route.give);
      // Should the command not end the loop, this does; it must not outlive the loop.
      QTimer give_up;
      give_up.setSingleShot(true);
      QObject::connect(&give_up, &QTimer::timeout, [] { QApplication::exit(1); });
      give_up.start(5000);
      // The command ends the loop with 0 and the timer with 1, so the result tells which of them
      // did it.
      EXPECT_EQ(QApplication::exec(), 0) << route.way << ": the event loop ends";
      give_up.stop();
      EXPECT_FALSE(form->isVisible()) << route.way;
    }
  }
}

// Follows one page through a whole run: what the window shows during it, what is written, and how
// the window looks afterwards. The second half runs the same page again and expects a refusal.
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
  // The state of the window is recorded whenever the bar moves, since a test cannot look at it
  // while the run is under way. The first record is the one checked below, because the last may
  // come from the bar's return to 1.
  QObject::connect(
      Find<QProgressBar>("ProgressBar2"), &QProgressBar::valueChanged, form.get(), [&] {
        during << Moment{Find<QTabWidget>("PageControl1")->currentWidget()->objectName(),
                         EnabledInputs(), QApplication::overrideCursor() != nullptr};
      });
  // The highest value is kept, as the bar is back at 1 by the time the run has ended.
  int backup_bar = 0;
  QObject::connect(Find<QProgressBar>("ProgressBar3"), &QProgressBar::valueChanged, form.get(),
                   [&](int value) { backup_bar = std::max(backup_bar, value); });
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();

  ASSERT_FALSE(during.isEmpty()) << "the bars move";
  EXPECT_EQ(backup_bar, 100) << "\"Creating backup:\" fills as the backup is kept";
  const Moment& first = during.front();
  EXPECT_EQ(first.sheet, "TabSheet2");
  // Compared with the empty list, this covers the menu, the tool buttons, both boxes and the tabs
  // at once.
  EXPECT_EQ(first.enabled_inputs, QStringList{}) << "no input during the run";
  EXPECT_TRUE(first.busy);

  EXPECT_EQ(Find<QTabWidget>("PageControl1")->currentWidget()->objectName(), "TabSheet3");
  EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"}) << "input is back after the run";
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  for (const char* name : {"ProgressBar1", "ProgressBar2", "ProgressBar3"}) {
    EXPECT_EQ(Find<QProgressBar>(name)->value(), 1) << name << " is back at its start";
  }
  const std::string compressed = ReadBytes(dir / "site/list.htm");
  // The line break and the tab between two items become one blank, and the page starts with the
  // mark by which a later run knows it.
  EXPECT_TRUE(compressed.starts_with("<!--QOR--><li>item 0</li> <li>item 1</li>"));
  // The backup holds the bytes as they were before the run, under the page's name with its suffix
  // replaced by .bak.
  EXPECT_EQ(ReadBytes(dir / "data/tarvik/Backup/list.bak"), bytes);
  const double original = bytes.size();
  const double size = compressed.size();
  // The share saved is worked out from the file sizes as (original - size) / original * 100, the
  // mark included in the size. The values must match exactly, so the chart receives them
  // unrounded.
  EXPECT_EQ(ChartValues(), (QVector<double>{(original - size) / original * 100, original, size}));
  auto* series = form->findChild<tarvik::BarSeries*>("Series1");
  EXPECT_EQ(series->bars()[0].label, "Percent Compressed");
  EXPECT_EQ(series->bars()[1].colour, QColor(Qt::blue));

  // The page is compressed now: it is refused and the chart keeps its bars.
  QString title, text;
  AnswerMessage(&title, &text);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(title, "QOR");
  EXPECT_EQ(text, "This file is already compressed.");
  // A refusal for this reason leaves the chart alone, as it still belongs to the page in the
  // boxes.
  EXPECT_EQ(ChartValues(), (QVector<double>{(original - size) / original * 100, original, size}));
}

// Goes through both choosers in the order a person might use them, as each step depends on what
// the one before left in the boxes, the history and the current folder.
TEST_F(WindowTest, ChoosersFillThePathsAndTheHistory) {
  const QString first = Page("first.htm", "a\n");
  QDir().mkpath(QString::fromStdString(dir / "other"));
  WriteBytes(dir / "other/second.html", "b\n");
  const QString second = QString::fromStdString(dir / "other/second.html");
  auto* output = Find<QComboBox>("OutputFilename");

  // The output chooser before any input: no filter yet, a name that does not exist yet.
  const QString typed = QString::fromStdString(dir / "site/new.htm");
  const Chosen untouched = Choose("SpeedButton2", typed);
  EXPECT_FALSE(untouched.filters.contains("HTML pages (*.htm *.html)"))
      << untouched.filters.join("|").toStdString();
  EXPECT_EQ(untouched.title, "Save As");
  EXPECT_EQ(untouched.mode, QFileDialog::AcceptSave);
  EXPECT_EQ(untouched.clipped, QStringList{}) << "the dialog shows its columns whole";
  EXPECT_EQ(output->currentText(), typed);
  // The output chooser fills the box but adds nothing to the history, and it leaves the current
  // folder where it was.
  EXPECT_TRUE(History().isEmpty());
  EXPECT_EQ(QDir::currentPath(), QString::fromStdString(dir / "site"));

  // The output is emptied so that it counts as not chosen by a person; otherwise it would stay on
  // new.htm when the page is chosen.
  output->setEditText("");
  const Chosen input = Choose("SpeedButton1", first);
  EXPECT_EQ(input.name_shown, "") << "the input chooser empties the name";
  EXPECT_EQ(input.filters, (QStringList{"HTML pages (*.htm *.html)", "HTML pages (*.htm *.html)",
                                        "All files (*)"}));
  EXPECT_EQ(input.title, "Open");
  EXPECT_EQ(input.mode, QFileDialog::AcceptOpen);
  EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), first);
  EXPECT_EQ(output->currentText(), first) << "the input is its own output";
  // Choosing an input adds its path to the history, unlike choosing an output.
  EXPECT_EQ(History(), QStringList{first});

  const Chosen again = Choose("SpeedButton1", second);
  EXPECT_EQ(again.name_shown, "") << "the input chooser empties the name every time";
  EXPECT_EQ(input.clipped + again.clipped, QStringList{}) << "the columns show pages whole";
  EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), second);
  EXPECT_EQ(output->currentText(), second) << "the output moves along with the page";
  EXPECT_EQ(History(), (QStringList{first, second}));
  // The current folder follows the chosen page, so a relative output typed later is meant beside
  // that page.
  EXPECT_EQ(QDir::currentPath(), QString::fromStdString(dir / "other"));
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "no list is left open";

  // Choosing an output over an existing page: the dialog saves without asking, as Compress
  // asks, naming both files.
  const Chosen existing = Choose("SpeedButton2", first);
  EXPECT_EQ(existing.title, "Save As");
  EXPECT_EQ(output->currentText(), first);

  // One click on Compress is enough after the dialog: nothing stands in its way.
  SetPaths(first, first);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(ReadBytes(dir / "site/first.htm"), "<!--QOR-->a");
}

TEST_F(WindowTest, EnterInTheOutputBoxAddsToTheHistory) {
  auto* output = Find<QComboBox>("OutputFilename");
  QWidget* keys = ClickIntoFocus(output);
  // The box or its line edit may have the focus, and either will do; on anything else the keys
  // below would go astray.
  ASSERT_TRUE(keys == output || keys == output->lineEdit()) << keys->metaObject()->className();
  QTest::keyClick(keys, Qt::Key_Return);
  EXPECT_EQ(History(), QStringList{""}) << "also when the box is empty";
  QTest::keyClicks(keys, "out.htm");
  QTest::keyClick(keys, Qt::Key_Return);
  QTest::keyClick(keys, Qt::Key_Enter, Qt::KeypadModifier);
  // The plain letter shows that a key other than Enter lands in the text and leaves the history
  // alone.
  QTest::keyClick(keys, Qt::Key_A);
  // Entries are not merged: Enter pressed twice on the same text lists it twice, and an empty text
  // is listed as well.
  EXPECT_EQ(History(), (QStringList{"", "out.htm", "out.htm"})) << "Enter adds, other keys do not";
  EXPECT_EQ(output->currentText(), "out.htma");
}

// Guards against completion from the history. If a listed path were filled in behind the typed
// one, the run would write over a page that the person did not name.
TEST_F(WindowTest, TheOutputIsExactlyWhatWasTyped) {
  struct Case {
    const char* name;
    std::string listed;  // in the history, relative to the test folder
    std::string typed;
  };
  // Each typed path is the beginning of the listed one, which is the situation in which a
  // completer would offer or insert the rest.
  const std::vector<Case> cases = {
      {"a folder of a listed page", "site/pages/tiny.htm", "site/pages"},
      {"a shorter name of a listed page", "site/a.html", "site/a.htm"},
  };
  for (const Case& c : cases) {
    QDir().mkpath(QString::fromStdString(dir / "site/pages"));
    WriteBytes(dir / c.listed, "listed\n");
    const QString input = Page("in.htm", "<p>in</p>\n");
    auto* output = Find<QComboBox>("OutputFilename");
    output->clear();
    output->addItem(QString::fromStdString(dir / c.listed));
    SetPaths(input, "");
    QWidget* keys = ClickIntoFocus(output);
    QTest::keyClicks(keys, QString::fromStdString(dir / c.typed));
    EXPECT_EQ(output->currentText(), QString::fromStdString(dir / c.typed)) << c.name;

    QString title, text;
    // The first case names a folder as the output of a page, which is answered with a message. The
    // handler is registered just for that case, as the other one shows no box.
    if (QFileInfo(QString::fromStdString(dir / c.typed)).isDir()) AnswerMessage(&title, &text);
    QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
    WaitForRun();
    EXPECT_EQ(ReadBytes(dir / c.listed), "listed\n") << c.name << ": the listed page is kept";
  }
  // The second case ran last and wrote to the shorter name, which shows that the output was taken
  // as typed and that the run did go ahead.
  EXPECT_EQ(ReadBytes(dir / "site/a.htm"), "<!--QOR--><p>in</p>");
}

// Runs the same steps for a page chosen in the dialog and for one dropped on the window, since
// both must move the output alike.
TEST_F(WindowTest, MovesTheOutputAlongWithANewPage) {
  auto* output = Find<QComboBox>("OutputFilename");
  struct Way {
    const char* name;
    std::function<void(const QString&)> take;
  };
  const std::vector<Way> ways = {
      {"chosen", [this](const QString& page) { Choose("SpeedButton1", page); }},
      {"dropped",
       [this](const QString& page) {
         EXPECT_TRUE(Drop(Find<QWidget>("TabSheet1"), {QUrl::fromLocalFile(page)}));
       }},
  };
  for (const Way& way : ways) {
    const QString a1 = Page("a1.html", "<p>a1</p>\n");
    const QString b1 = Page("b1.html", "<p>b1</p>\n");
    const QString c1 = Page("c1.html", "<p>c1</p>\n");
    // The history and the output are emptied for each way, so that the second starts like the
    // first and the history below holds just its own two pages.
    output->clear();
    output->setEditText("");
    way.take(a1);
    EXPECT_EQ(output->currentText(), a1) << way.name << ": the first page is its own output";
    way.take(b1);
    EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), b1) << way.name;
    // Left on a1, Replace would put b1's compressed text over a1.
    ASSERT_EQ(output->currentText(), b1) << way.name;
    EXPECT_EQ(History(), (QStringList{a1, b1})) << way.name;
    QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
    WaitForRun();
    EXPECT_EQ(ReadBytes(dir / "site/b1.html"), "<!--QOR--><p>b1</p>") << way.name;
    // The first page must be untouched: it was taken as an input once, but no run was started for
    // it.
    EXPECT_EQ(ReadBytes(dir / "site/a1.html"), "<p>a1</p>\n") << way.name;
    ASSERT_FALSE(ChartValues().isEmpty()) << way.name;

    // An output the person typed is theirs, and stays.
    const QString typed = QString::fromStdString(dir / "site/out.html");
    // Typing marks the output as the person's own, even though the box held a path the window had
    // filled in before.
    TypeOutput(typed);
    way.take(c1);
    EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), c1) << way.name;
    EXPECT_EQ(output->currentText(), typed) << way.name;
    // Taking a new page empties the chart, as its bars would otherwise be read as the new page's
    // result.
    EXPECT_EQ(ChartValues(), QVector<double>{}) << way.name << ": the chart was the last page's";
  }
}

TEST_F(WindowTest, AsksBeforeTheOutputReplacesAnotherPage) {
  const QString first = Page("a.htm", "<p>a</p>\n");
  const QString second = Page("b.htm", "<p>b</p>\n");
  const std::string backups = dir / "data/tarvik/Backup";
  form->ChooseInput(first);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  ASSERT_EQ(ReadBytes(dir / "site/a.htm"), "<!--QOR--><p>a</p>") << "its own output: no question";
  form->ChooseInput(second);
  // Typing is needed here: an output filled in by ChooseInput would be the page itself, and no
  // question would come.
  TypeOutput(first);

  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  AnswerMessage(&title, &text, &icon, QMessageBox::Cancel);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(title, "QOR");
  EXPECT_TRUE(text.contains(first)) << text.toStdString();
  EXPECT_TRUE(text.contains(second)) << "it names the page too: " << text.toStdString();
  EXPECT_EQ(ReadBytes(dir / "site/a.htm"), "<!--QOR--><p>a</p>") << "Cancel writes nothing";
  EXPECT_EQ(ReadBytes(dir / "site/b.htm"), "<p>b</p>\n");
  // A backup made before the question would show up here as b.bak, or as a.bak pushed along to
  // a.bak.1.
  EXPECT_FALSE(std::filesystem::exists(backups + "/b.bak")) << "nor a backup";
  EXPECT_FALSE(std::filesystem::exists(backups + "/a.bak.1")) << "nor a backup";

  QString replace_text;
  WhenShown<QMessageBox>(&pollers, [&](QMessageBox* box) {
    replace_text = box->text();
    // The button is found by its text because Replace is not one of the standard buttons that
    // AnswerMessage can name.
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == "Replace") QTest::mouseClick(button, Qt::LeftButton);
    }
    // Clicking a button closes the box, so a box still open means that no button had that text.
    if (box->isVisible()) {
      ADD_FAILURE() << "no Replace button";
      box->reject();
    }
  });
  Find<QAction>("Compress1")->trigger();
  WaitForRun();
  // The menu entry asks the same question, word for word, as the toolbar button did.
  EXPECT_EQ(replace_text, text);
  EXPECT_EQ(ReadBytes(dir / "site/a.htm"), "<!--QOR--><p>b</p>") << "Replace goes on";
  EXPECT_EQ(ReadBytes(backups + "/b.bak"), "<p>b</p>\n");

  // What Replace wrote over is kept too, beside the backup of a.htm's first run.
  EXPECT_EQ(ReadBytes(backups + "/a.bak"), "<!--QOR--><p>a</p>");
  EXPECT_EQ(ReadBytes(backups + "/a.bak.1"), "<p>a</p>\n");
  std::vector<std::string> warnings;
  const tarvik::BackupFolder folder(backups);
  const std::vector<tarvik::BackupRecord> records = folder.Records(warnings);
  const tarvik::BackupIndex index(records);
  // The records of one page come oldest first, so the last one is the backup made by this run. The
  // index has to follow the renaming, or the record would point to the wrong file.
  const std::vector<const tarvik::BackupRecord*> kept =
      index.Of(tarvik::PagePath(first.toStdString()));
  ASSERT_FALSE(kept.empty()) << "listed in " << tarvik::kBackupIndexName;
  EXPECT_EQ(kept.back()->file, "a.bak");
  EXPECT_EQ(kept.back()->sha256, tarvik::Sha256Hex("<!--QOR--><p>a</p>"));
  // One record for the first run on a.htm, one for the a.htm that was replaced and one for b.htm.
  EXPECT_EQ(records.size(), 3u) << "a.htm twice, b.htm once";
}

// Takes one page through all three answers. The answers differ in the lines within the pre block:
// "x y" when joined, the break and the two blanks when kept, and the page as it was after Cancel.
TEST_F(WindowTest, AsksWhatToDoWithAPageThatJoiningWouldChange) {
  const std::string page = "<p>a</p>\n<pre>x\n  y</pre>\n";
  struct Case {
    const char* button;  // clicked in the box, by its text
    std::string expected;
  };
  const Case cases[] = {
      {"Compress anyway", "<!--QOR--><p>a</p> <pre>x y</pre>"},
      {"Keep them", "<!--QOR--><p>a</p> <pre>x\n  y</pre>"},
      {"Cancel", page},
  };
  for (const Case& c : cases) {
    const QString path = Page("pre.htm", page);
    form->ChooseInput(path);
    QString title, text;
    bool asked_before_writing = false;
    WhenShown<QMessageBox>(&pollers, [&](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      // Looked at while the box is open: the folder holds just the two pages, so neither a
      // temporary file nor a backup has been made before the person answers.
      asked_before_writing =
          !std::filesystem::exists(dir / "data/tarvik/Backup/pre.bak") &&
          NamesIn(dir / "site") == std::vector<std::string>{"index.html", "pre.htm"};
      EXPECT_TRUE(box->grab().save(QString(ARTEFACT_DIR) + "/warnings-box.png"));
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == c.button) QTest::mouseClick(button, Qt::LeftButton);
      }
      if (box->isVisible()) {
        ADD_FAILURE() << "no button " << c.button;
        box->reject();
      }
    });
    QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
    WaitForRun();
    EXPECT_EQ(title, "QOR") << c.button;
    EXPECT_TRUE(text.contains("line breaks")) << c.button << ": " << text.toStdString();
    EXPECT_TRUE(asked_before_writing) << c.button << ": no backup, no result yet";
    EXPECT_EQ(ReadBytes(dir / "site/pre.htm"), c.expected) << c.button;
    // The next case must begin without a backup, or its check that none has been made yet would
    // find this one.
    std::filesystem::remove(dir / "data/tarvik/Backup/pre.bak");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data/tarvik/Backup/pre.bak"))
      << "Cancel keeps no backup";

  // The box on the File Manager page keeps them for every run, without asking.
  const QString path = Page("pre.htm", page);
  form->ChooseInput(path);
  // With the box ticked no handler is registered, so a question would leave the run waiting and
  // the test would fail.
  QTest::mouseClick(Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(ReadBytes(dir / "site/pre.htm"), "<!--QOR--><p>a</p> <pre>x\n  y</pre>");
}

// The page has no pre element; its heading is preformatted because of a rule in a linked style
// sheet. The question can come only if the sheet is found and read relative to the page.
TEST_F(WindowTest, TellsOfWhatTheLinkedSheetMakesPreformattedAndKeepsIt) {
  std::filesystem::create_directories(dir.path() / "site/css");
  WriteBytes(dir / "site/css/api.css", ".sig { white-space: pre-wrap }");
  const QString path = Page("api.htm",
                            "<link rel=stylesheet href=css/api.css>\n<h3 class=sig>f(a,\n  "
                            "b)</h3>\n<p>c\n d</p>\n");
  form->ChooseInput(path);
  QString text;
  WhenShown<QMessageBox>(&pollers, [&](QMessageBox* box) {
    text = box->text();
    EXPECT_TRUE(box->grab().save(QString(ARTEFACT_DIR) + "/css-warnings-box.png"));
    // Here the button is found by its object name, so this test does not depend on the text on it.
    QTest::mouseClick(box->findChild<QPushButton*>("KeepThem"), Qt::LeftButton);
  });
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_TRUE(text.contains("1 element that the page's CSS shows as preformatted"))
      << text.toStdString();
  EXPECT_TRUE(text.contains("It begins on line 2.")) << text.toStdString();
  EXPECT_EQ(ReadBytes(dir / "site/api.htm"),
            "<!--QOR--><link rel=stylesheet href=css/api.css> <h3 class=sig>f(a,\n  b)</h3> <p>c "
            "d</p>");
}

TEST_F(WindowTest, TakesADroppedPage) {
  const QString page = Page("dropped.htm", "x\n");
  const QString other = Page("other.htm", "y\n");
  QWidget* sheet = Find<QWidget>("TabSheet1");
  auto* output = Find<QComboBox>("OutputFilename");
  struct Case {
    const char* name;
    QWidget* on;
    QList<QUrl> urls;
    bool taken;
  };
  // The order matters: the drop on the output box comes last and must replace the page taken
  // before, as the input and not just as the output.
  const std::vector<Case> cases = {
      {"a web address", sheet, {QUrl("https://example.org/page.htm")}, false},
      {"a page", sheet, {QUrl::fromLocalFile(page)}, true},
      {"a page on the output box", output, {QUrl::fromLocalFile(other)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Drop(c.on, c.urls), c.taken) << c.name;
  EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), other);
  EXPECT_EQ(output->currentText(), other) << "a dropped page is its own output";
  EXPECT_EQ(History(), (QStringList{page, other}));
  // Both pages lie in the site folder, so that is where the current folder has to be after they
  // are taken.
  EXPECT_EQ(QDir::currentPath(), QString::fromStdString(dir / "site"));
}

TEST_F(WindowTest, StartsWithThePageNamedOnTheCommandLine) {
  const QString page = Page("start.htm", "x\n");
  // One level above the pages, so that "site/start.htm" is a path that has to be made absolute
  // from the current folder.
  QDir::setCurrent(QString::fromStdString(dir.path().string()));
  struct Case {
    const char* name;
    QStringList arguments;
    QString page;
  };
  // The first argument is the program itself and is passed over. A missing and an empty argument
  // both give no page, and a folder is returned as it is, for its site.
  const std::vector<Case> cases = {
      {"none", {"tarvik"}, ""},
      {"empty", {"tarvik", ""}, ""},
      {"relative", {"tarvik", "site/start.htm"}, page},
      {"absolute", {"tarvik", page}, page},
      {"file URL", {"tarvik", QUrl::fromLocalFile(page).toString()}, page},
      {"a folder, for its site", {"tarvik", "site"}, QString::fromStdString(dir / "site")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvik::PageFromArguments(c.arguments), c.page) << c.name;
  }
  form->ChooseInput(tarvik::PageFromArguments({"tarvik", "site/start.htm"}));
  EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), page);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(ReadBytes(dir / "site/start.htm"), "<!--QOR-->x");
}

// Preview opens the output of the last run that went through. A run that is refused takes the
// earlier page away, so Preview never shows a result that does not belong to the last command.
TEST_F(WindowTest, PreviewOpensOnlyAPageThatWasAccepted) {
  OpenedUrls opened;
  form->Preview1Click();
  EXPECT_TRUE(opened.urls.isEmpty()) << "before any run";

  const QString good = Page("good.htm", "x\n");
  // The output is given as a relative path on purpose: it means a file in the folder that is
  // current when the run starts.
  SetPaths(good, "good-out.htm");
  QDir::setCurrent(QString::fromStdString(dir / "site"));
  form->Image1Click();
  WaitForRun();
  // The current folder is changed between the run and the preview. A path resolved only now would
  // point to a file that does not exist.
  QDir::setCurrent(start_folder);
  form->Preview1Click();
  const QString output = QString::fromStdString(dir / "site/good-out.htm");
  EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(output)})
      << "the output as it was written, though the current folder changed";
  // Preview also moves the current folder back to that of the page it opens.
  EXPECT_EQ(QDir::currentPath(), QString::fromStdString(dir / "site"));

  const QString refused = Page("refused.htm", "startit()\n");
  QString title, text;
  AnswerMessage(&title, &text);
  SetPaths(refused, refused);
  form->Image1Click();
  WaitForRun();
  EXPECT_EQ(text, "Unable to compress a Ravelcoded file.");
  opened.urls.clear();
  form->Preview1Click();
  EXPECT_TRUE(opened.urls.isEmpty()) << "after a refused run";
}

TEST_F(WindowTest, RefusesAPageInUtf32WithoutAMark) {
  std::string wide;
  // Each character becomes four bytes, the character first and then three zeros, with no mark at
  // the front. The 24 characters make a page of 96 bytes, which has to be recognised by that
  // pattern.
  for (char c : std::string("<html>\n<p>a</p>\n</html>\n")) wide += std::string{c, 0, 0, 0};
  const QString page = Page("wide.htm", wide);
  QString title, text;
  AnswerMessage(&title, &text);
  SetPaths(page, page);
  Find<QAction>("Compress1")->trigger();
  WaitForRun();
  EXPECT_EQ(text, "Unable to compress a UTF-32 file.");
  // A refused page is left byte for byte as it was.
  EXPECT_EQ(ReadBytes(dir / "site/wide.htm"), wide);
}

// An output in a folder that does not exist makes the write fail after the run has started, so the
// window has to find its way back from the middle of a run.
TEST_F(WindowTest, ShowsAFailureInTheErrorBoxAndStaysUsable) {
  const QString page = Page("page.htm", "x\n");
  SetPaths(page, QString::fromStdString(dir / "missing/out.htm"));
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  AnswerMessage(&title, &text, &icon);
  Find<QAction>("Compress1")->trigger();
  WaitForRun();
  EXPECT_EQ(title, "QOR");
  EXPECT_EQ(icon, QMessageBox::Critical);
  // The system's own reason stands at the end of the text, and the path is the one the person
  // gave.
  EXPECT_EQ(text, QString::fromStdString("Cannot write \"" + (dir / "missing/out.htm") +
                                         "\": No such file or directory"));
  EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"});
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(ReadBytes(dir / "site/page.htm"), "x\n");
  EXPECT_EQ(CurrentPage(), "TabSheet1") << "the paths, not empty bars, after a failure";
  EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), page);

  // The same window runs again without being reopened, which would fail if a failed run left it
  // disabled or busy.
  Find<QComboBox>("OutputFilename")->setEditText(page);
  Find<QAction>("Compress1")->trigger();
  WaitForRun();
  EXPECT_EQ(ReadBytes(dir / "site/page.htm"), "<!--QOR-->x") << "the next command works";
}

// Makes the start of a thread fail inside a run and expects an ordinary error message, an
// untouched page and a window that can run again.
TEST_F(WindowTest, EndsARunWhoseThreadCannotStartWithAnErrorAndStaysUsable) {
  if (tarvik::CoreCount() < 2) GTEST_SKIP() << "a run on one core starts no thread";
  // Large enough that its scans and its compression are shared out over threads.
  std::string bytes;
  while (bytes.size() < (std::size_t{6} << 20)) bytes += "  <p>a line of the page</p>\n";
  const QString page = Page("large.htm", bytes);
  SetPaths(page, page);
  // The switch is shared by the whole program. Its owner here turns it off on every way out, also
  // when an assertion ends the test early, so that later tests can start threads.
  struct SeamOff {
    ~SeamOff() { tarvik::seams::FailThreadStarts(false); }
  } seam_off;
  tarvik::seams::FailThreadStarts(true);
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  WhenShown<QMessageBox>(&pollers, [&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    EXPECT_TRUE(box->grab().save(QString(ARTEFACT_DIR) + "/cannot-start-thread-box.png"));
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  Find<QAction>("Compress1")->trigger();
  WaitForRun();
  EXPECT_EQ(title, "QOR");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(text, "Cannot compress \"" + page +
                      "\": cannot start a thread: Resource temporarily unavailable");
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of six megabytes.
  EXPECT_TRUE(ReadBytes(dir / "site/large.htm") == bytes) << "the page is as it was";
  // No backup is left behind for a page that was not changed.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/tarvik/Backup/large.bak"));
  EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"});
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(CurrentPage(), "TabSheet1");

  // Turned off by hand here as well, as the second run in this test needs its threads.
  tarvik::seams::FailThreadStarts(false);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(CurrentPage(), "TabSheet3") << "the next run goes through";
  EXPECT_TRUE(ReadBytes(dir / "site/large.htm").starts_with("<!--QOR--><p>a line of the page</p>"));
  EXPECT_TRUE(ReadBytes(dir / "data/tarvik/Backup/large.bak") == bytes);
}

TEST_F(WindowTest, FindsTheHelpPageWhereItIsInstalled) {
  const QString root = QString::fromStdString(dir.path().string());
  QDir().mkpath(root + "/bin");
  // The files are added one by one, the last choice first, so each check shows that a better place
  // wins over those already there: the shared folder over nothing, then the program's own folder
  // over the shared one.
  EXPECT_EQ(FindHelpFile(root + "/bin"), "") << "none: nothing to open";
  QDir().mkpath(root + "/share/tarvik");
  WriteBytes(dir / "share/tarvik/quillet.html", "<p>help</p>");
  EXPECT_EQ(FindHelpFile(root + "/bin"), root + "/share/tarvik/quillet.html");
  WriteBytes(dir / "bin/quillet.html", "<p>help</p>");
  EXPECT_EQ(FindHelpFile(root + "/bin"), root + "/bin/quillet.html");
}

// Runs a large page mainly for its pictures: every tab of the window, the About box and the
// question before a file is replaced. They are saved for a person to look at; the checks cover the
// result's beginning and the size in the chart.
TEST_F(WindowTest, SavesAPictureOfEachPageAfterALargeRun) {
  // About 70 MB, as a big generated site page would be.
  std::string bytes;
  const std::string block = "<ul>\n\t<li>item</li> <!-- note -->\n\t\t<li>more</li>\n</ul>\n";
  // The space for the whole text is set aside at once, including the one block by which the loop
  // may pass the mark.
  bytes.reserve(70'000'000 + block.size());
  while (bytes.size() < 70'000'000) bytes += block;
  const QString page = Page("large.htm", bytes);
  // The size is kept for the check of the chart, since the text is emptied before the run.
  const double size = bytes.size();
  bytes.clear();
  form->ChooseInput(page);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(CurrentPage(), "TabSheet3");
  const std::string compressed = ReadBytes(dir / "site/large.htm");
  EXPECT_TRUE(compressed.starts_with("<!--QOR--><ul> <li>item</li> <li>more</li> </ul> <ul>"));
  EXPECT_EQ(ChartValues().value(1), size);

  auto* pages = Find<QTabWidget>("PageControl1");
  for (int i = 0; i < pages->count(); ++i) {
    pages->setCurrentIndex(i);
    const QString file = QString(ARTEFACT_DIR) + "/window-page-" + QString::number(i + 1) + ".png";
    EXPECT_TRUE(form->grab().save(file)) << file.toStdString();
  }
  WhenShown<TAboutBox>(&pollers, [&](TAboutBox* box) {
    EXPECT_TRUE(box->grab().save(QString(ARTEFACT_DIR) + "/about-box.png"));
    box->accept();
  });
  Find<QAction>("About1")->trigger();

  // The question before another file is replaced.
  form->ChooseInput(Page("other.htm", "x\n"));
  // The large page from the run above is the file that would be replaced, so the question appears;
  // it is answered with Cancel.
  TypeOutput(page);
  WhenShown<QMessageBox>(&pollers, [&](QMessageBox* box) {
    EXPECT_TRUE(box->grab().save(QString(ARTEFACT_DIR) + "/replace-box.png"));
    box->button(QMessageBox::Cancel)->click();
  });
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
}

// Holds a window's run on its thread at its first report from within the page, until
// released. It lets go when it goes, so that a failed test cannot leave the window waiting
// for its run.
class HeldRun {
 public:
  // The window keeps the hook after this object has gone, so the hook holds a share of the state
  // and not a pointer to this object.
  explicit HeldRun(TForm1& form) : state_(std::make_shared<State>()) {
    form.SetProgressHook(
        [state = state_](tarvik::Stage stage, std::uint64_t done, std::uint64_t total) {
          // Passes by every report but one: reports of other stages, the last one of the page, and
          // those after the first that was held. The exchange lets just one caller through, also
          // if several threads report at once.
          if (stage != tarvik::Stage::kCompress || done >= total || state->held.exchange(true)) {
            return;
          }
          // Set before the wait, as the test watches it from the window's thread while this thread
          // stands still on the next line.
          state->reached = true;
          state->release.acquire();
        });
  }
  ~HeldRun() { Release(); }
  bool Reached() const { return state_->reached; }
  // May be called by the test and again by the destructor. The exchange makes the second call do
  // nothing, as a binary semaphore must not be released above one. Released before the run
  // arrives, the semaphore keeps its count and the run passes straight through.
  void Release() {
    if (!state_->released.exchange(true)) state_->release.release();
  }

 private:
  struct State {
    std::atomic<bool> held{false};
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
    std::binary_semaphore release{0};
  };
  std::shared_ptr<State> state_;
};

// Every file below `folder` with its bytes.
std::map<std::string, std::string> Contents(const std::filesystem::path& folder) {
  // The names are relative to the folder, so the contents of two different folders can be compared
  // as well as one folder before and after.
  std::map<std::string, std::string> contents;
  for (const std::string& file : FilesBelow(folder)) contents[file] = ReadBytes(folder / file);
  return contents;
}

// Stops a run in the middle, once with Escape and once with the Cancel button, and compares the
// page, the backups and the folder with their state before. At the end the same page is run
// without a stop, to show that the two stops left nothing in the way.
TEST_F(WindowTest, StopsALargeRunLeavingEverythingAsItWas) {
  const std::filesystem::path backups = dir / "data/tarvik/Backup";
  // An older backup of the page's name, which keeping a new one would renumber.
  const QString page = Page("big.htm", "<p>older</p>\n");
  form->ChooseInput(page);
  // This short run leaves a big.bak. If a stopped run had made room for a new backup, it would
  // have been renamed to big.bak.1.
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  ASSERT_EQ(ReadBytes(backups / "big.bak"), "<p>older</p>\n");

  // About 24 MB: a page of many chunks, which the run reports as it takes them.
  std::string bytes;
  const std::string block = "<tr>\n\t<td>cell</td> <!-- n -->\n\t\t<td>more</td>\n</tr>\n";
  while (bytes.size() < 24'000'000) bytes += block;
  auto* cancel = Find<QPushButton>("Button2");
  auto* processing = Find<QProgressBar>("ProgressBar2");
  struct Way {
    const char* name;
    std::function<void()> stop;
  };
  const std::vector<Way> ways = {
      {"Escape",
       [this] {
         // Escape goes to whatever has the focus, so the window is made active again before the
         // key is sent.
         form->activateWindow();
         ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
         ASSERT_NE(KeyTarget(), nullptr);
         QTest::keyClick(KeyTarget(), Qt::Key_Escape);
       }},
      {"Cancel", [cancel] { QTest::mouseClick(cancel, Qt::LeftButton); }},
  };
  for (const Way& way : ways) {
    WriteBytes(dir / "site/big.htm", bytes);
    // Taken anew for each way, right before the run, so that a change made by the first way is not
    // blamed on the second.
    const std::map<std::string, std::string> kept = Contents(backups);
    const std::vector<std::string> site = NamesIn(dir / "site");
    const QString started_on = CurrentPage();
    // The hook has to be in place before the click, or the run could pass the point where it
    // should be held.
    HeldRun held(*form);
    QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
    EXPECT_EQ(CurrentPage(), "TabSheet2") << way.name << ": the Progress page at once";
    // Both are needed: the run stands still on its thread, and the window has already shown a
    // report of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.Reached() && processing->value() > 1; }, 60000))
        << way.name;

    // The window goes on while the run is held: it paints, moves and takes the stop.
    EXPECT_LT(processing->value(), 100) << way.name << ": from the bytes taken so far";
    EXPECT_TRUE(cancel->isVisible() && cancel->isEnabled()) << way.name;
    EXPECT_EQ(EnabledInputs(), QStringList{}) << way.name << ": no other command meanwhile";
    // Moving and painting go through the event loop's thread, so they show that it is not the one
    // being held.
    const QPoint place = form->pos();
    form->move(place + QPoint(30, 20));
    EXPECT_EQ(form->pos(), place + QPoint(30, 20)) << way.name;
    form->move(place);
    EXPECT_TRUE(form->grab().save(QString(ARTEFACT_DIR) + "/window-stopping-by-" +
                                  QString(way.name).toLower() + ".png"));
    QString title, text;
    // Registered before the stop, because the message comes as soon as the run has ended.
    AnswerMessage(&title, &text);
    way.stop();
    // The button goes grey once the stop has been taken. The run is released only after that; let
    // go earlier, it might finish the page before it saw the stop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cancel->isEnabled(); }, 5000))
        << way.name << ": the stop is taken";
    held.Release();
    WaitForRun();

    EXPECT_EQ(title, "QOR") << way.name;
    EXPECT_EQ(text, "Cancelled") << way.name;
    EXPECT_TRUE(ReadBytes(dir / "site/big.htm") == bytes) << way.name << ": the page is as it was";
    // The whole backup folder is compared, its index included, so an entry without a file would be
    // noticed too.
    EXPECT_EQ(Contents(backups), kept) << way.name << ": no backup, nothing renumbered";
    EXPECT_EQ(NamesIn(dir / "site"), site) << way.name << ": no temporary file";
    EXPECT_EQ(CurrentPage(), started_on) << way.name << ": back where the run was started";
    EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"}) << way.name;
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << way.name;
    EXPECT_FALSE(cancel->isVisible()) << way.name;
  }

  // A run left to go on ends on the Stats page with its chart, as ever.
  form->SetProgressHook({});
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  EXPECT_EQ(CurrentPage(), "TabSheet3");
  EXPECT_EQ(ChartValues().value(1), static_cast<double>(bytes.size()));
  EXPECT_TRUE(ReadBytes(dir / "site/big.htm").starts_with("<!--QOR--><tr> <td>cell</td>"));
  EXPECT_TRUE(ReadBytes(backups / "big.bak") == bytes);
  // Now the short text's backup has been renumbered, which is what the two stopped runs had to
  // avoid.
  EXPECT_EQ(ReadBytes(backups / "big.bak.1"), "<p>older</p>\n");
}

// Starts each case from a finished run with its chart on the Stats page, then makes a request that
// has to be refused. The window must turn to the page with the paths before it shows the box, and
// the old chart must go.
TEST_F(WindowTest, SaysWhyItCannotCompressOnTheFileManagerPage) {
  // A chart of an earlier run, which no refusal may leave standing.
  const QString done = Page("done.htm", "<p>done</p>\n");
  const QString gone = Page("gone.htm", "<p>gone</p>\n");
  std::filesystem::create_directories(dir / "nothing/sub");
  WriteBytes(dir / "nothing/notes.txt", "notes\n");
  const QString notes = QString::fromStdString(dir / "nothing/notes.txt");
  const QString nothing = QString::fromStdString(dir / "nothing");
  auto compress = [this] { QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton); };
  struct Case {
    const char* name;
    std::function<void()> give;
    QString text;
  };
  const std::vector<Case> cases = {
      {"no page",
       [&] {
         // Both boxes are emptied, so the text speaks of the missing page and not of the output.
         SetPaths("", "");
         compress();
       },
       "There is no page to compress.\nChoose one with \"...\" beside \"HTML to process:\", or "
       "drop it on the window."},
      {"a page gone",
       [&] {
         form->ChooseInput(gone);
         // The file is removed after it was chosen, as a page may disappear between the choice and
         // the click.
         std::filesystem::remove(dir / "site/gone.htm");
         compress();
       },
       "Cannot compress \"" + gone + "\":\nthe file is not there any more."},
      {"no output",
       [&] {
         form->ChooseInput(done);
         TypeOutput("");
         // TypeOutput with an empty path only selects the old text, and this key then removes it.
         QTest::keyClick(KeyTarget(), Qt::Key_Backspace);
         compress();
       },
       "Cannot compress \"" + done + "\":\nno output is named under \"Output to file name:\"."},
      {"a dropped text file",
       [&] { EXPECT_FALSE(Drop(Find<QWidget>("TabSheet3"), {QUrl::fromLocalFile(notes)})); },
       "Cannot take \"" + notes + "\":\nit is not an HTML page (*.htm *.html)."},
      {"a dropped folder of no pages",
       [&] { EXPECT_FALSE(Drop(Find<QWidget>("TabSheet3"), {QUrl::fromLocalFile(nothing)})); },
       "Cannot take \"" + nothing + "\":\nthe folder holds no HTML pages (*.htm *.html)."},
  };
  for (const Case& c : cases) {
    // The run of the case before has compressed the page, so it is written anew; otherwise the run
    // below would be refused and leave no chart.
    WriteBytes(dir / "site/done.htm", "<p>done</p>\n");
    form->ChooseInput(done);
    compress();
    WaitForRun();
    ASSERT_EQ(CurrentPage(), "TabSheet3") << c.name;
    ASSERT_FALSE(ChartValues().isEmpty()) << c.name;
    const QString input_before = Find<QLineEdit>("HtmlName")->text();

    QString title, text, page_behind;
    WhenShown<QMessageBox>(&pollers, [&](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      // Read while the box is open, since this is the page a person sees behind it. The check
      // after the box has closed would not show whether the window turned too late.
      page_behind = CurrentPage();
      EXPECT_TRUE(box->grab().save(QString(ARTEFACT_DIR) + "/refused-" +
                                   QString(c.name).replace(' ', '-') + ".png"));
      QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    c.give();
    // A refused drop can return before its box has been shown, so the test waits for the text and
    // not for the action.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !text.isEmpty(); }, 10000)) << c.name << ": a box";
    WaitForRun();
    EXPECT_EQ(title, "QOR") << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(page_behind, "TabSheet1") << c.name << ": over the paths it speaks of";
    EXPECT_EQ(CurrentPage(), "TabSheet1") << c.name;
    EXPECT_EQ(ChartValues(), QVector<double>{}) << c.name << ": no chart of another run";
    EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"}) << c.name;
    // A refused drop must not replace the page in the box. The other cases change the box
    // themselves and are left out.
    if (std::string(c.name).starts_with("a dropped")) {
      EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), input_before) << c.name << ": not taken";
    }
  }
  EXPECT_EQ(ReadBytes(dir / "nothing/notes.txt"), "notes\n");
}

// The Alt letter of a text: the character after a single "&".
QChar AltLetter(const QString& text) {
  // The loop stops one short of the end, so a lone "&" at the end gives no letter. A doubled "&&"
  // stands for the sign itself and is skipped whole: "A && &B" gives "b". A text without a letter
  // gives a null character.
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    return text[i + 1].toLower();
  }
  return {};
}

// Every command of `menu` and its submenus, as "File > Exit", with its text.
void MenuCommands(const QMenu* menu, const QString& path, std::map<QString, QString>& commands) {
  // A submenu's own entry is listed as well as those inside it, and the path grows by its text at
  // each level.
  for (QAction* action : menu->actions()) {
    if (action->isSeparator()) continue;
    commands[path + " > " + action->text()] = action->text();
    if (action->menu() != nullptr) {
      MenuCommands(action->menu(), path + " > " + action->text(), commands);
    }
  }
}

// Gathers two lists over the whole window, entries without a letter and entries sharing one, and
// compares them at the end, so that one failing run names every culprit.
TEST_F(WindowTest, GivesEveryLabelAndCommandItsOwnAltLetter) {
  // Each menu's commands: a letter each, none twice in one menu.
  auto* bar = Find<QMenuBar>("MainMenu1");
  QStringList without, clashes;
  for (QMenu* menu : bar->findChildren<QMenu*>()) {
    std::map<QString, QString> commands;
    MenuCommands(menu, menu->title(), commands);
    // A new map for each menu: only one menu is open at a time, so two menus may use the same
    // letter for different entries.
    std::map<QChar, QString> taken;
    for (const QAction* action : menu->actions()) {
      if (action->isSeparator()) continue;
      const QChar letter = AltLetter(action->text());
      if (letter.isNull())
        without << menu->title() + " > " + action->text();
      else if (taken.contains(letter))
        clashes << taken[letter] + " / " + action->text();
      else
        taken[letter] = action->text();
    }
  }
  // The window's own letters: the menus', the labels', the buttons'; none twice.
  std::map<QChar, QString> taken;
  // The letters of the menu bar, the labels and the buttons go into one map, as Alt reaches all of
  // them at once while the window is in front.
  auto take = [&](const QString& what, const QString& text) {
    const QChar letter = AltLetter(text);
    if (letter.isNull())
      without << what;
    else if (taken.contains(letter))
      clashes << taken[letter] + " / " + what;
    else
      taken[letter] = what;
  };
  for (QAction* menu : bar->actions()) take("menu " + menu->text(), menu->text());
  QSet<QWidget*> labelled;
  for (QLabel* label : form->findChildren<QLabel*>()) {
    // A label's letter moves the focus to its buddy, so a label without one needs no letter.
    // Labels of the About box belong to another window and cannot clash.
    if (label->buddy() == nullptr || label->window() != form.get()) continue;
    labelled << label->buddy();
    take("label " + label->text(), label->text());
  }
  for (QAbstractButton* button : form->findChildren<QAbstractButton*>()) {
    if (button->window() != form.get() || button->objectName().startsWith("qt_") ||
        button->objectName() == "Button1") {
      continue;
    }
    // A button with a picture or just dots has no text that could carry a letter. In the toolbar
    // it must then be the buddy of a label that does; elsewhere it is let pass.
    const bool pictured = button->text().isEmpty() || button->text() == "...";
    if (pictured && qobject_cast<QToolButton*>(button) != nullptr &&
        button->parentWidget()->objectName() == "Panel2" && !labelled.contains(button)) {
      without << "toolbar " + button->objectName();
    }
    if (!pictured) take("button " + button->text(), button->text());
  }
  // The boxes take the focus by their labels' letters.
  for (const char* name : {"HtmlName", "OutputFilename"}) {
    if (!labelled.contains(Find<QWidget>(name))) without << name;
  }
  EXPECT_EQ(without, QStringList{}) << "without an Alt letter";
  EXPECT_EQ(clashes, QStringList{}) << "one Alt letter for two";
}

TEST_F(WindowTest, AltLettersGoWhereAPersonExpects) {
  OpenedUrls opened;
  auto* output = Find<QComboBox>("OutputFilename");
  auto* careful = Find<QCheckBox>("CheckBox1");
  // The target is looked up at each press, as the letter before may have moved the focus.
  auto alt = [](Qt::Key key) { QTest::keyClick(KeyTarget(), key, Qt::AltModifier); };
  auto focused_in = [](QWidget* widget) {
    QWidget* focus = QApplication::focusWidget();
    // A combo box may hand its focus to the line edit inside it, so a focus within the widget
    // counts as well.
    return focus == widget || widget->isAncestorOf(focus);
  };
  ClickIntoFocus(Find<QWidget>("TabSheet1"));

  alt(Qt::Key_T);
  EXPECT_EQ(QApplication::focusWidget(), Find<QWidget>("HtmlName")) << "Alt+T: HTML to process";
  alt(Qt::Key_O);
  EXPECT_TRUE(focused_in(output)) << "Alt+O: Output to file name";
  QTest::keyClicks(KeyTarget(), "typed.htm");
  EXPECT_EQ(output->currentText(), "typed.htm") << "keys go to the output box";
  alt(Qt::Key_K);
  EXPECT_EQ(QApplication::focusWidget(), careful) << "Alt+K: the checkbox";
  // A letter presses the button and lets it go a moment later, so the tick has to be waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return careful->isChecked(); }, 5000)) << "Alt+K ticks it";
  alt(Qt::Key_K);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !careful->isChecked(); }, 5000)) << "and unticks it";

  alt(Qt::Key_L);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !opened.urls.isEmpty(); }, 5000)) << "Alt+L: Help";

  // Each menu opens by its letter, and Escape closes it again.
  for (QAction* title : Find<QMenuBar>("MainMenu1")->actions()) {
    const QChar letter = AltLetter(title->text());
    ASSERT_FALSE(letter.isNull()) << title->text().toStdString();
    // Qt's key codes for the letters A to Z are the codes of the capitals, so the letter is raised
    // before it is turned into a key.
    alt(static_cast<Qt::Key>(letter.toUpper().unicode()));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return QApplication::activePopupWidget() == title->menu(); }, 5000))
        << "Alt+" << QString(letter).toStdString() << ": the menu " << title->text().toStdString();
    // The menu has to be closed before the next letter, which would otherwise be taken as a choice
    // within it.
    QTest::keyClick(KeyTarget(), Qt::Key_Escape);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return QApplication::activePopupWidget() == nullptr; }, 5000));
  }

  // Alt+C compresses the page in the boxes, whatever has the focus.
  const QString page = Page("alt.htm", "  <p>alt</p>\n");
  form->ChooseInput(page);
  output->setEditText(page);
  // The focus is put on the checkbox to show that the letter works away from the boxes.
  ClickIntoFocus(careful);
  alt(Qt::Key_C);
  // The button is clicked as the letter is let go, and the run is then on its way.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return ReadBytes(dir / "site/alt.htm") == "<!--QOR--><p>alt</p>"; }, 10000))
      << "Alt+C: Compress";
  WaitForRun();
  // The controls are disabled during a run, which takes the focus from them. If it were not given
  // back, the next letter would have nowhere to go.
  ASSERT_NE(KeyTarget(), nullptr) << "the focus stays in the window after a run";
  opened.urls.clear();
  alt(Qt::Key_P);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !opened.urls.isEmpty(); }, 5000)) << "Alt+P: Preview";
  // Preview must open the page just compressed and not the help page from earlier, which is why
  // the list was cleared.
  EXPECT_EQ(opened.urls.value(0), QUrl::fromLocalFile(page));
}

TEST_F(WindowTest, WrapsEveryTooltipToAReadableWidth) {
  const QFontMetricsF metrics(QToolTip::font());
  QStringList too_wide;
  QString exit_tip;
  for (QWidget* widget : form->findChildren<QWidget*>()) {
    if (widget->toolTip().isEmpty()) continue;
    // The tooltip is markup, so it is laid out as text first and its lines are measured as shown;
    // measuring the source would count the tags and the escaped signs.
    QTextDocument shown;
    shown.setDefaultFont(QToolTip::font());
    shown.setHtml(widget->toolTip());
    for (const QString& line : shown.toPlainText().split('\n')) {
      if (metrics.horizontalAdvance(line) > 300) too_wide << widget->objectName() + ": " + line;
    }
    if (widget->objectName() == "SpeedButton6") exit_tip = shown.toPlainText();
  }
  EXPECT_EQ(too_wide, QStringList{});
  EXPECT_EQ(exit_tip, "Exit QOR! <HTML>") << "the tooltip shows what it says, markup too";

  // The checkbox's tooltip as the pointer rests on it.
  auto* careful = Find<QCheckBox>("CheckBox1");
  const QPoint at(careful->width() / 4, careful->height() / 2);
  QTest::mouseMove(careful, at);
  // The event Qt sends when the pointer rests is sent by hand, so the test does not depend on the
  // delay before a tooltip.
  QHelpEvent rest(QEvent::ToolTip, at, careful->mapToGlobal(at));
  QApplication::sendEvent(careful, &rest);
  QWidget* tip = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
          // The tooltip window is a private class of Qt, so it can be known only by its name.
          if (window->inherits("QTipLabel") && window->isVisible()) tip = window;
        }
        return tip != nullptr;
      },
      5000));
  // The text itself may be 300 wide; the rest is for the frame and margins of the tooltip.
  EXPECT_LE(tip->width(), 330) << "as wide as it reads well, not as the line is long";
  EXPECT_GE(tip->height(), 3 * metrics.height()) << "in lines";
  EXPECT_TRUE(tip->grab().save(QString(ARTEFACT_DIR) + "/tooltip-checkbox.png"));
  // The tooltip is a window of its own and would stay open into the next test.
  QToolTip::hideText();
}

TEST_F(WindowTest, FixedWindowsOfferNoMaximizeButton) {
  // The pointers are cast because the list needs one common type for the main window and the About
  // box.
  for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(about)}) {
    const Qt::WindowFlags flags = window->windowFlags();
    const std::string name = window->objectName().toStdString();
    // Without CustomizeWindowHint the buttons are the window manager's choice.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint) << name;
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint) << name;
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint) << name;
    EXPECT_TRUE(flags & Qt::WindowTitleHint) << name;
    // The sizes are compared after adjustSize, so the window has settled on its contents.
    window->adjustSize();
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << name << ": of a fixed size";
  }
  EXPECT_TRUE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(about->windowFlags() & Qt::WindowMinimizeButtonHint);
}

// The widgets a screen reader is told of: all of the window's own, but the parts of Qt's
// composite controls, which speak for their parts.
QList<QWidget*> Controls(QWidget* window) {
  // The window itself is the first entry, as a screen reader announces it too.
  QList<QWidget*> controls{window};
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    // Names starting with "qt_" belong to parts that Qt makes inside its own widgets.
    if (widget->objectName().startsWith("qt_")) continue;
    // A menu is read from the bar or menu it opens from; the bar's list of the menus it
    // had no room for, while the window was laid out, opens from nowhere.
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
      const QList<QAction*> beside = menu->parentWidget()->actions();
      // A menu counts only if an action of its parent opens it, which leaves out a menu that
      // nobody can reach.
      if (std::none_of(beside.begin(), beside.end(),
                       [menu](QAction* action) { return action->menu() == menu; })) {
        continue;
      }
    }
    bool part = false;
    // The climb goes up through all parents, as a part may lie several widgets deep inside a combo
    // box, tab bar, file dialog or scroll area.
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (qobject_cast<QComboBox*>(up) || qobject_cast<QTabBar*>(up) ||
          qobject_cast<QFileDialog*>(up) || qobject_cast<QAbstractScrollArea*>(up) ||
          up->inherits("QComboBoxPrivateContainer")) {
        part = true;
      }
    }
    if (!part && !qobject_cast<QFileDialog*>(widget)) controls << widget;
  }
  return controls;
}

// Asks Qt's accessibility interface, the source a screen reader reads, for a name and a
// description of each control, and collects what is missing under the control's name. Afterwards
// it compresses a page and reads the chart in the same way.
TEST_F(WindowTest, DescribesEveryControlForAScreenReader) {
  QStringList unnamed;
  for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(about)}) {
    for (QWidget* control : Controls(window)) {
      QAccessibleInterface* said = QAccessible::queryAccessibleInterface(control);
      // A control without an object name is shown by the name it reports, so that the list still
      // tells which one is meant.
      const QString what = QString(control->metaObject()->className()) + " " +
                           (control->objectName().isEmpty()
                                ? QString("\"%1\"").arg(said ? said->text(QAccessible::Name) : "")
                                : control->objectName());
      if (said == nullptr) {
        unnamed << what + ": nothing";
        continue;
      }
      // Qt falls back on the tooltip, whose markup a screen reader would read out.
      for (auto [text, missing] : {std::pair{QAccessible::Name, ": no name"},
                                   {QAccessible::Description, ": no description"}}) {
        if (said->text(text).isEmpty()) unnamed << what + missing;
        // A text starting with "<" is a tooltip's markup that came through because the control had
        // no description of its own.
        if (said->text(text).startsWith('<')) unnamed << what + ": markup " + said->text(text);
      }
    }
  }
  // A tab is read as a part of its bar.
  for (QTabBar* tabs : form->findChildren<QTabBar*>()) {
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(tabs);
    for (int i = 0; i < bar->childCount(); ++i) {
      QAccessibleInterface* tab = bar->child(i);
      // A tab bar may have other children, such as its scroll buttons, and they are passed over.
      if (tab->role() != QAccessible::PageTab) continue;
      if (tab->text(QAccessible::Description).isEmpty()) {
        unnamed << "tab " + tab->text(QAccessible::Name) + ": no description";
      }
    }
  }
  EXPECT_EQ(unnamed, QStringList{});

  // The chart says its values, as a person reads them off it.
  const QString page = Page("said.htm", "  <p>said</p>\n");
  form->ChooseInput(page);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  const QString chart = QAccessible::queryAccessibleInterface(Find<QWidget>("Chart1"))
                            ->text(QAccessible::Description);
  // The page has 14 bytes and its result 21, since the mark takes 10 and the two blanks and the
  // line break save 3. That makes (14 - 21) / 14 * 100 = -50, so the page has grown.
  EXPECT_EQ(chart, "Percent Compressed: -50; Original Size: 14; Compressed Size: 21")
      << chart.toStdString();
}

}  // namespace

namespace {

// A generated site of 200 pages below two levels of folders: plain pages, pages whose <pre>
// or tabs joining would change, one compressed already, and an image beside them.
void MakeSite(const std::filesystem::path& root) {
  // The folders are made first, as writing a file does not create the one it belongs in; "" stands
  // for the root itself.
  for (const char* folder : {"", "a", "b/c"}) std::filesystem::create_directories(root / folder);
  for (int i = 0; i < 199; ++i) {
    // The pages take turns between the root, a and b/c by i % 3, so page 0 lies in the root and
    // page 1 in a.
    const char* folder = i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "b/c/";
    std::string bytes;
    // Numbers ending in 0 get a pre block and those ending in 1 a tab between letters. From 0 to
    // 198 that is 20 pages of each kind, the 40 that the window's question counts.
    switch (i % 10) {
      case 0:
        bytes = "<p>code</p>\n<pre>x\n  y</pre>\n";
        break;
      case 1:
        bytes = "<p>a\tb</p>\n";
        break;
      // The other pages hold i letters each, so their sizes differ and a mix-up between two pages
      // would be seen.
      default:
        bytes = "  <p>page</p>\n\t<!-- note -->\n<p>" +
                std::string(static_cast<std::size_t>(i), 'm') + "</p>\n";
    }
    WriteBytes((root / (std::string(folder) + "page" + std::to_string(i) + ".html")).string(),
               bytes);
  }
  // This one brings the number of pages to 200. It carries the mark already, so a run leaves it as
  // it is, and totals and undo speak of the 199 others.
  WriteBytes((root / "a/done.htm").string(), "<!--QOR--><p>x</p>");
  // The length is given because the text contains zero bytes, at the first of which it would
  // otherwise end.
  WriteBytes((root / "a/logo.png").string(), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
}

// What qor makes of the same site with `options`, its backups kept aside: in place, or
// with `mirrored` as the tree it writes.
std::map<std::string, std::string> QorGives(const TempFolder& dir, const std::string& options,
                                            bool mirrored) {
  const std::filesystem::path copy = dir.path() / "qor-site";
  const std::filesystem::path tree = dir.path() / "qor-tree";
  // What an earlier call left is removed, so files from another set of options cannot mix into the
  // comparison.
  std::filesystem::remove_all(copy);
  std::filesystem::remove_all(tree);
  MakeSite(copy);
  // The backups go to a folder beside the copy and not into it, so they do not appear in the
  // result.
  std::string command = std::string(QOR_PROGRAM) + " -q " + options + " --backup-dir '" +
                        (dir / "qor-backups") + "' '" + copy.string() + "'";
  if (mirrored) command += " -d '" + tree.string() + "'";
  // A status of 0 is required, so that a qor that failed is reported here with its command and not
  // later as a difference between two trees.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return Contents(mirrored ? tree : copy);
}

// Lets a site's jobs begin up to `open` of them, then holds every other until released; it
// lets go when it goes.
class SiteGate {
 public:
  SiteGate(TForm1& form, std::size_t open) : state_(std::make_shared<State>()) {
    state_->open = open;
    form.SetSiteHook([state = state_] {
      // The old count is compared, so exactly `open` jobs pass: with 50 these are the jobs that
      // see 0 to 49, and the one that sees 50 is the first to be held. The count is atomic because
      // the jobs begin on several threads.
      if (state->begun++ < state->open) return;
      state->held = true;
      std::unique_lock lock(state->mutex);
      // The condition is looked at before each sleep, so a job that arrives after the release does
      // not wait at all.
      state->wake.wait(lock, [&] { return state->released; });
    });
  }
  ~SiteGate() { Release(); }
  bool Held() const { return state_->held; }
  void Release() {
    {
      // The flag is changed under the lock. Without it, a job between looking at the flag and
      // falling asleep could miss the wake-up and stay held.
      const std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->wake.notify_all();
  }

 private:
  struct State {
    // Set before the hook is given to the window, so the jobs only read it.
    std::size_t open = 0;
    std::atomic<std::size_t> begun{0};
    std::atomic<bool> held{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// Adds the generated site to the window's fixture, in a folder www beside the single pages, so
// that single pages a test writes do not count among the site's.
class SiteWindowTest : public WindowTest {
 protected:
  SiteWindowTest() { MakeSite(site); }
  // Answers the site's question with the button `text`, keeping its text.
  void Answer(const QString& text, QString* question, const QString& picture = "") {
    // As in AnswerMessage, the handler runs after this function has returned: the button's text is
    // copied and `question` has to stay alive. An empty `picture` saves none.
    WhenShown<QMessageBox>(&pollers, [=](QMessageBox* box) {
      *question = box->text();
      if (!picture.isEmpty()) box->grab().save(QString(ARTEFACT_DIR) + "/" + picture);
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) QTest::mouseClick(button, Qt::LeftButton);
      }
      if (box->isVisible()) {
        ADD_FAILURE() << "no button " << text.toStdString();
        box->reject();
      }
    });
  }
  void Press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Puts the window in front before the key, as a message or dialog may have been the active
    // window until now.
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_NE(KeyTarget(), nullptr);
    QTest::keyClick(KeyTarget(), static_cast<Qt::Key>(key), modifiers);
  }
  QString Folder() const { return QString::fromStdString(site.string()); }

  // Initialised after the base class, which owns `dir`, and before the constructor's body, which
  // fills the folder.
  const std::filesystem::path site = dir.path() / "www";
};

// Compresses the site through the window and through the qor program on a copy, and compares the
// two trees file by file. The options are paired with the buttons: "Compress anyway" matches
// --plain, and "Keep them" matches qor without it.
TEST_F(SiteWindowTest, ADroppedSiteComesOutAsQorMakesIt) {
  const std::map<std::string, std::string> before = Contents(site);
  struct Case {
    const char* button;
    std::string qor;  // the options qor is given on a copy
    bool mirrored;    // into another folder, as qor -d
  };
  const Case cases[] = {
      {"Cancel", "", false},
      {"Compress anyway", "--plain", false},
      {"Keep them", "", false},
      {"Keep them", "", true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh site and no output folder, so pages already compressed by the
    // case before do not change the counts in the question.
    std::filesystem::remove_all(site);
    MakeSite(site);
    std::filesystem::remove_all(dir.path() / "out");
    ASSERT_TRUE(Drop(form.get(), {QUrl::fromLocalFile(Folder())})) << c.button;
    // A dropped folder is its own output until another is typed, which is what separates the cases
    // in place from the mirrored one.
    EXPECT_EQ(Find<QLineEdit>("HtmlName")->text(), Folder());
    const QString output = QString::fromStdString(dir / "out");
    if (c.mirrored) TypeOutput(output);
    QString question;
    Answer(c.button, &question, c.mirrored ? "" : "site-warnings-box.png");
    QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
    WaitForRun();
    EXPECT_TRUE(
        question.startsWith("Joining the lines of 40 of the 200 pages in this folder "
                            "would change what they show:"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("20 pages: preformatted blocks would show as one line"))
        << question.toStdString();
    EXPECT_TRUE(question.contains("20 pages: tabs between two characters")) << c.button;
    if (std::string(c.button) == "Cancel") {
      EXPECT_EQ(Contents(site), before) << "nothing written";
      EXPECT_EQ(CurrentPage(), "TabSheet1");
      // After Cancel there is no result to compare, no chart and no list.
      continue;
    }
    const std::map<std::string, std::string> window =
        Contents(c.mirrored ? dir.path() / "out" : site);
    // The maps are compared as a whole, so a missing, an extra and a differing file all make it
    // fail; EXPECT_TRUE keeps the contents out of the message.
    EXPECT_TRUE(window == QorGives(dir, c.qor, c.mirrored))
        << c.button << (c.mirrored ? ", mirrored" : "");
    if (c.mirrored) {
      EXPECT_EQ(Contents(site), before) << "a mirrored tree leaves the site alone";
      EXPECT_EQ(window.count("a/logo.png"), 1u) << "the image is copied";
    }
    EXPECT_EQ(CurrentPage(), "TabSheet3");
    std::uint64_t original = 0;
    for (const auto& [name, bytes] : before) {
      // The image is no page, and the page with the mark was not compressed, so neither belongs to
      // the totals in the chart.
      if (name != "a/logo.png" && name != "a/done.htm") original += bytes.size();
    }
    EXPECT_EQ(ChartValues().value(1), static_cast<double>(original)) << "the site's totals";
    if (std::string(c.button) == "Compress anyway" && !c.mirrored) {
      EXPECT_TRUE(form->grab().save(QString(ARTEFACT_DIR) + "/site-stats.png"));
      Find<QTabWidget>("PageControl1")->setCurrentIndex(0);
      auto* warned = Find<QListWidget>("ListBox1");
      EXPECT_TRUE(warned->isVisible());
      ASSERT_EQ(warned->count(), 40);
      EXPECT_TRUE(warned->item(0)->text().startsWith("a/page1.html:1: "))
          << warned->item(0)->text().toStdString();
      EXPECT_TRUE(form->grab().save(QString(ARTEFACT_DIR) + "/site-warned-pages.png"));
    }
  }
}

// Opens the site through the menu and the folder dialog, lets 50 pages begin and then stops the
// run. Pages that had begun are finished, the others are untouched, and the message has to give
// the number that the disk shows.
TEST_F(SiteWindowTest, OpensAFolderFromTheMenuAndStopsMidWay) {
  const std::map<std::string, std::string> before = Contents(site);
  // File > Open Folder..., by its Alt letters, then the folder typed into the real dialog.
  WhenShown<QFileDialog>(&pollers, [&](QFileDialog* dialog) {
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    static_cast<void>(QTest::qWaitFor(
        [&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }, 5000));
    // The dialog starts with a text in its name box, which is selected so that the typed folder
    // replaces it.
    QTest::keyClick(KeyTarget(), Qt::Key_A, Qt::ControlModifier);
    for (const QChar character : Folder()) {
      QTest::keyClicks(KeyTarget(), QString(character), Qt::NoModifier, 15);
    }
    QTest::keyClick(KeyTarget(), Qt::Key_Return);
    // The first Enter may be used up by the completer's list, so it is pressed once more if the
    // dialog is still there.
    if (dialog->isVisible() && KeyTarget() != nullptr) QTest::keyClick(KeyTarget(), Qt::Key_Return);
    if (dialog->isVisible()) {
      ADD_FAILURE() << "the dialog took no folder";
      dialog->reject();
    }
  });
  Press(Qt::Key_F, Qt::AltModifier);
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
  // With the menu open, the plain letter chooses the entry.
  QTest::keyClick(KeyTarget(), Qt::Key_F);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Find<QLineEdit>("HtmlName")->text() == Folder(); }, 10000))
      << Find<QLineEdit>("HtmlName")->text().toStdString();
  EXPECT_EQ(Find<QComboBox>("OutputFilename")->currentText(), Folder()) << "in place";

  // The careful rules asked for: no question. Held after 50 pages have begun.
  QTest::mouseClick(Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
  SiteGate gate(*form, 50);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  auto* processing = Find<QProgressBar>("ProgressBar2");
  // The gate has closed and the window has caught up: 50 of 200 pages are 25 in a hundred.
  ASSERT_TRUE(QTest::qWaitFor([&] { return gate.Held() && processing->value() >= 25; }, 60000))
      << processing->value();
  EXPECT_EQ(CurrentPage(), "TabSheet2");
  EXPECT_GT(Find<QProgressBar>("ProgressBar1")->value(), 1) << "the site's bytes";
  EXPECT_LT(processing->value(), 100);
  EXPECT_TRUE(form->grab().save(QString(ARTEFACT_DIR) + "/site-midway.png"));
  QString title, text;
  AnswerMessage(&title, &text);
  Press(Qt::Key_Escape);
  // The stop must be known to the run before the gate opens, or the held pages would go on as if
  // nothing had been pressed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Find<QPushButton>("Button2")->isEnabled(); }, 5000));
  gate.Release();
  WaitForRun();
  std::size_t compressed = 0;
  for (const auto& [name, bytes] : Contents(site)) {
    // A page counts as compressed if its bytes differ from before. The page that had the mark
    // already stays the same, so it is not counted even if it was among the 50.
    if (bytes == before.at(name)) continue;
    ++compressed;
    EXPECT_TRUE(bytes.starts_with("<!--QOR-->")) << name;
  }
  // The 50 begun before the stop, and no other; one of them may be the page that was
  // compressed already.
  EXPECT_TRUE(compressed == 50 || compressed == 49) << compressed;
  EXPECT_EQ(text, QString("Cancelled: %1 of the 200 pages compressed; every other page is as it "
                          "was.")
                      .arg(compressed));
  EXPECT_EQ(EnabledInputs(), kInputs + QStringList{"tabs"});
}

// Undoes three kinds of run one after the other: a page over itself, an output that replaced
// another file, and a site in place. Each time the command must be offered after the run and the
// old bytes must be back afterwards; it is checked to be unavailable before the first run and
// after the first and last undo.
TEST_F(SiteWindowTest, UndoPutsBackWhatTheLastRunReplaced) {
  auto* undo = Find<QAction>("UndoCompress1");
  EXPECT_FALSE(undo->isEnabled()) << "nothing to put back yet";
  // Presses Ctrl+Z, closes the message that follows and returns its text. The message tells what
  // was put back, and waiting for its text is also how the test knows that the undo is done.
  const auto undo_by_keys = [&](const char* picture = nullptr) {
    QString title, text;
    WhenShown<QMessageBox>(&pollers, [&, picture](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      if (picture != nullptr) box->grab().save(QString(ARTEFACT_DIR) + "/" + picture);
      box->accept();
    });
    Press(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !text.isEmpty(); }, 30000)) << "Ctrl+Z reaches Undo";
    return text;
  };

  // A page over itself.
  const QString page = Page("undo.htm", "  <p>a</p>\n");
  form->ChooseInput(page);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  ASSERT_EQ(ReadBytes(page.toStdString()), "<!--QOR--><p>a</p>");
  EXPECT_TRUE(undo->isEnabled());
  QString said = undo_by_keys("undo-message.png");
  EXPECT_TRUE(said.startsWith("Put back the page \"" + page + "\"")) << said.toStdString();
  EXPECT_EQ(ReadBytes(page.toStdString()), "  <p>a</p>\n");
  EXPECT_FALSE(undo->isEnabled()) << "once per run";

  // Another file that the output replaced, with Replace in the question.
  const QString output = Page("undo-out.htm", "<p>kept</p>\n");
  // The page is back in its old form after the undo, so it can be compressed again without being
  // rewritten.
  form->ChooseInput(page);
  TypeOutput(output);
  WhenShown<QMessageBox>(&pollers, [](QMessageBox* box) {
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == "Replace") QTest::mouseClick(button, Qt::LeftButton);
    }
  });
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  ASSERT_EQ(ReadBytes(output.toStdString()), "<!--QOR--><p>a</p>");
  said = undo_by_keys();
  // The message speaks of the output here and of the page before, as the run replaced a different
  // file each time.
  EXPECT_TRUE(said.startsWith("Put back the output \"" + output + "\"")) << said.toStdString();
  EXPECT_EQ(ReadBytes(output.toStdString()), "<p>kept</p>\n");
  EXPECT_EQ(ReadBytes(page.toStdString()), "  <p>a</p>\n") << "the page was not changed";

  // A site in place.
  const std::map<std::string, std::string> before = Contents(site);
  form->ChooseInput(Folder());
  // The output was typed in the step before and would stay there, so the site's own folder has to
  // be typed to work in place.
  TypeOutput(Folder());
  // With the careful rules on, the 40 pages raise no question and no handler is needed for one.
  QTest::mouseClick(Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  // Makes sure that the run changed something; if it had not, the comparison after the undo would
  // prove nothing.
  ASSERT_NE(Contents(site), before);
  said = undo_by_keys();
  // The site has 200 pages, but the one that carried the mark was not written, so 199 are put
  // back.
  EXPECT_TRUE(said.startsWith("Put back the 199 pages of \"" + Folder() + "\""))
      << said.toStdString();
  EXPECT_TRUE(Contents(site) == before) << "every page as it was";
  EXPECT_FALSE(undo->isEnabled());
}

// Makes two backups of one page from two different texts and restores the older one through the
// dialog. The list has to follow the files through their renumbering, since the older text has
// moved to kept.bak.1 by then.
TEST_F(SiteWindowTest, ListsTheBackupsOfAPageAndRestoresTheOneChosen) {
  const QString page = Page("kept.htm", "<p>first</p>\n");
  form->ChooseInput(page);
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  // A new text is written over the result, so the second run is not refused and its backup differs
  // from the first.
  WriteBytes(page.toStdString(), "<p>second</p>\n");
  QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
  WaitForRun();
  ASSERT_EQ(ReadBytes(page.toStdString()), "<!--QOR--><p>second</p>");

  // File > Backups..., then Restore with Cancel in its question, then with Restore.
  const std::string backups = dir / "data/tarvik/Backup";
  QStringList rows, asked, told;
  // The whole visit to the dialog takes place in this handler, and what it reads is kept in lists
  // to be checked after the dialog has closed.
  WhenShown<BackupsDialog>(&pollers, [&](BackupsDialog* dialog) {
    auto* list = dialog->findChild<QTreeWidget*>("BackupList");
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QStringList row;
      for (int column = 0; column < list->columnCount(); ++column) {
        row << list->topLevelItem(i)->text(column);
      }
      rows << row.join("|");
    }
    dialog->grab().save(QString(ARTEFACT_DIR) + "/backups-dialog.png");
    // The older backup, of the first text.
    list->setCurrentItem(list->topLevelItem(0));
    auto* restore = dialog->findChild<QPushButton*>("RestoreButton");
    for (const QString answer : {"Cancel", "Restore"}) {
      // Registered before the click on Restore, which opens the question. Cancel goes first, as
      // after a restore the page would no longer show that Cancel changes nothing.
      WhenShown<QMessageBox>(dialog, [&, answer](QMessageBox* box) {
        asked << box->text();
        if (answer == "Restore") {
          // What the restore says comes next.
          WhenShown<QMessageBox>(dialog, [&](QMessageBox* next) {
            told << next->text();
            next->accept();
          });
        }
        for (QAbstractButton* button : box->buttons()) {
          if (button->text() == answer) QTest::mouseClick(button, Qt::LeftButton);
        }
      });
      QTest::mouseClick(restore, Qt::LeftButton);
      if (answer == QString("Cancel")) {
        EXPECT_EQ(ReadBytes(page.toStdString()), "<!--QOR--><p>second</p>") << "Cancel";
      }
    }
    // Restoring leaves the dialog open, so it is closed with Escape.
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  Press(Qt::Key_F, Qt::AltModifier);
  ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
  QTest::keyClick(KeyTarget(), Qt::Key_B);
  // The report's text is the last thing that the test needs from the dialog, and its arrival shows
  // that the restore has been carried out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !told.isEmpty(); }, 30000));
  ASSERT_EQ(rows.size(), 2) << rows.join("\n").toStdString();
  EXPECT_TRUE(rows[0].startsWith("kept.htm|")) << rows[0].toStdString();
  // "<p>first</p>" and its line break are 13 bytes, which ties the row to the older text.
  EXPECT_TRUE(rows[0].contains("|13 bytes|before compressing|" + QString::fromStdString(backups) +
                               "/kept.bak.1"))
      << rows[0].toStdString();
  EXPECT_TRUE(rows[1].endsWith("|" + QString::fromStdString(backups) + "/kept.bak"))
      << "the window's naming, found by the engine's listing: " << rows[1].toStdString();
  ASSERT_EQ(asked.size(), 2);
  EXPECT_TRUE(asked[0].startsWith("Put back \"" + page + "\" as it was before compressing"));
  EXPECT_EQ(ReadBytes(page.toStdString()), "<p>first</p>\n") << "the backup chosen";
  EXPECT_TRUE(told[0].startsWith("Put back \"" + page + "\"")) << told[0].toStdString();
}

// Three outputs are refused outright and a folder that already holds files is asked about.
// Whatever the answer, the site itself has to stay as it was, also when the pages are written
// elsewhere.
TEST_F(SiteWindowTest, RefusesAnOutputFolderAmongTheSitesPagesAndAsksBeforeAFullOne) {
  const std::map<std::string, std::string> before = Contents(site);
  std::filesystem::create_directories(dir.path() / "full");
  WriteBytes(dir / "full/old.txt", "old\n");
  struct Case {
    const char* name;
    std::string output;
    const char* said;  // the start of what the box says
    const char* answer;
    bool written;
  };
  // The case that writes comes last, because the ones before it check that no page has appeared in
  // the folder.
  const Case cases[] = {
      {"inside the site", (site / "out").string(), "The output folder \"", "OK", false},
      {"around the site", dir.path().string(), "The output folder \"", "OK", false},
      {"a file", dir / "full/old.txt", "The output of a folder is a folder", "OK", false},
      {"a folder with files, cancelled", dir / "full", "The folder \"", "Cancel", false},
      {"a folder with files, written", dir / "full", "The folder \"", "Write", true},
  };
  // The careful rules, so that the one question is the folder's.
  QTest::mouseClick(Find<QCheckBox>("CheckBox1"), Qt::LeftButton);
  for (const Case& c : cases) {
    form->ChooseInput(Folder());
    TypeOutput(QString::fromStdString(c.output));
    QString question;
    Answer(c.answer, &question);
    QTest::mouseClick(Find<QToolButton>("SpeedButton3"), Qt::LeftButton);
    WaitForRun();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !question.isEmpty(); }, 5000)) << c.name;
    EXPECT_TRUE(question.startsWith(c.said)) << c.name << ": " << question.toStdString();
    EXPECT_EQ(Contents(site), before) << c.name;
    // page0.html lies in the site's root, so it would appear directly in the chosen folder.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "full/page0.html"), c.written) << c.name;
    // Writing into a folder with files adds to it and leaves the files that are no part of the
    // site.
    EXPECT_EQ(ReadBytes(dir / "full/old.txt"), "old\n") << c.name;
  }
}

}  // namespace
