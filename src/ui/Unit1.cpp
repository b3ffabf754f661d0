#include "Unit1.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QUrl>
#include <QtConcurrentRun>
#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "Unit2.h"
#include "chart.h"
#include "ui_support.h"

namespace {

using tarvik::Describe;

constexpr int kClientWidth = 414;
constexpr int kClientHeight = 312;
constexpr int kHeaderHeight = 49;
constexpr int kToolbarHeight = 65;

// What the window says when a run was stopped, as it says the other ends of a run.
const QString kRunCancelled = QStringLiteral("Cancelled");

const QString kPageFilter = QStringLiteral("HTML pages (%1)").arg(tarvik::kPagePatterns);
const QString kAllFilter = QStringLiteral("All files (*)");

// A label whose Alt letter, when its text has one, gives `buddy` the focus, or clicks it.
QLabel* AddLabel(const QString& text, int left, int top, QWidget* parent,
                 QWidget* buddy = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(buddy);
  label->move(left, top);
  label->adjustSize();
  return label;
}

// A label naming the box below it; the fallback fonts for "MS Sans Serif" are taller than
// the room it was drawn with, and their descenders must not vanish behind the box.
QLabel* AddFieldLabel(const QString& text, int left, int top, int box_top, QWidget* parent,
                      QWidget* box) {
  QLabel* label = AddLabel(text, left, top, parent, box);
  label->move(left, tarvik::LabelTop(top, label->height(), box_top));
  Describe(label, label->text().remove('&'), "Names the box below");
  return label;
}

// A tooltip of a readable width, as the tooltip's own font measures it.
void SetToolTip(QWidget* control, const QString& text) {
  const QFontMetricsF metrics(QToolTip::font());
  control->setToolTip(tarvik::ToolTipText(
      text, [&](const QString& line) { return metrics.horizontalAdvance(line); }));
}

QToolButton* AddPictureButton(const QString& name, const QString& picture, int left,
                              QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setGeometry(left, 4, 41, 41);
  button->setAutoRaise(true);
  button->setIcon(QIcon(tarvik::Picture(picture, QSize(32, 32))));
  button->setIconSize(QSize(32, 32));
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// The file dialog's name box keeps the last name and its completer's list; both are the
// dialog's own widgets, reached by the name Qt gives them.
QLineEdit* FileNameBox(QFileDialog* dialog) {
  return dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
}

QToolButton* AddEllipsisButton(const QString& name, int left, int top, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setText("...");
  button->setGeometry(left, top, 21, 21);
  return button;
}

QProgressBar* AddProgressBar(const QString& name, int top, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setGeometry(12, top, 377, 25);
  bar->setRange(1, 100);
  bar->setValue(1);
  bar->setTextVisible(false);
  return bar;
}

// Qt's file dialog opens narrow, its columns cut to "117...tes" and "HT...nt"; the sizes,
// types and dates take the room they need, and the names the rest.
void ShowFileColumnsWhole(QFileDialog* dialog) {
  dialog->resize(760, 480);
  if (auto* places = dialog->findChild<QSplitter*>(QStringLiteral("splitter"))) {
    places->setSizes({150, 610});
  }
  auto* files = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
  if (files == nullptr) return;
  QHeaderView* header = files->header();
  header->setStretchLastSection(false);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < header->count(); ++column) {
    header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  }
}

}  // namespace

QString FindHelpFile(const QString& program_folder) {
  const QDir folder(program_folder);
  for (const QString& candidate : {folder.filePath(kHelpFileName),
                                   folder.filePath(QString("../share/tarvik/") + kHelpFileName)}) {
    if (QFileInfo(candidate).isFile()) return QDir::cleanPath(candidate);
  }
  return {};
}

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent),
      // A person who agrees to replace another file has not agreed to lose it.
      run_(memo1, {tarvik::DefaultBackupFolder(), /*keep_replaced=*/true}) {
  setObjectName("Form1");
  setWindowTitle("QOR! <HTML>");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(QIcon(tarvik::Picture(":/assets/tarvik.svg", QSize(64, 64))));
  QFont form_font("MS Sans Serif", 8);
  setFont(form_font);

  createMenu();
  auto* client = new QWidget(this);
  client->setObjectName("ClientArea");
  client->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client);
  createHeader(client);
  createToolbar(client);
  createPages(client);

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName("OpenDialog1");
  OpenDialog1->setWindowTitle("Open");
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setFileMode(QFileDialog::AnyFile);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  // Compress asks before another file is replaced, naming both files.
  OpenDialog1->setOption(QFileDialog::DontConfirmOverwrite);
  ShowFileColumnsWhole(OpenDialog1);
  OpenDialog2 = new QFileDialog(this);
  OpenDialog2->setObjectName("OpenDialog2");
  OpenDialog2->setWindowTitle("Open Folder");
  OpenDialog2->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog2->setOption(QFileDialog::ShowDirsOnly);
  OpenDialog2->setFileMode(QFileDialog::Directory);
  ShowFileColumnsWhole(OpenDialog2);

  Button1 = new QPushButton(client);
  Button1->setObjectName("Button1");
  Button1->hide();
  describeControls();

  connectCommands();
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  adjustSize();
  if (const QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  setAcceptDrops(true);
  FormCreate();
}

TForm1::~TForm1() {
  // A run still going works on the line buffer and the run; it stops and is waited for.
  stop_.request_stop();
  step_.waitForFinished();
  pool_.waitForDone();
  if (busy_) QApplication::restoreOverrideCursor();
}

void TForm1::FormCreate() {
  // A folder that cannot be made changes nothing here: the run makes it again and says
  // why when it cannot.
  try {
    tarvik::MakeBackupFolder(run_.options().backup_folder);
  } catch (const tarvik::FileError&) {
  }
}

void TForm1::createMenu() {
  QMenuBar* MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  QMenu* File1 = MainMenu1->addMenu("&File");
  File1->setObjectName("File1");
  OpenFolder1 = File1->addAction("Open &Folder...");
  OpenFolder1->setObjectName("OpenFolder1");
  Backups1 = File1->addAction("&Backups...");
  Backups1->setObjectName("Backups1");
  File1->addSeparator();
  Exit1 = File1->addAction("&Exit");
  Exit1->setObjectName("Exit1");

  QMenu* Edit1 = MainMenu1->addMenu("&Edit");
  Edit1->setObjectName("Edit1");
  UndoCompress1 = Edit1->addAction("&Undo Compress");
  UndoCompress1->setObjectName("UndoCompress1");
  UndoCompress1->setShortcut(QKeySequence::Undo);
  // Nothing to put back until a run has replaced something.
  UndoCompress1->setEnabled(false);

  QMenu* Action1 = MainMenu1->addMenu("&Action");
  Action1->setObjectName("Action1");
  Compress1 = Action1->addAction("&Compress");
  Compress1->setObjectName("Compress1");
  Preview1 = Action1->addAction("&Preview");
  Preview1->setObjectName("Preview1");

  QMenu* Help1 = MainMenu1->addMenu("&Help");
  Help1->setObjectName("Help1");
  Contents1 = Help1->addAction("&Contents");
  Contents1->setObjectName("Contents1");
  Help1->addSeparator();
  About1 = Help1->addAction("&About");
  About1->setObjectName("About1");
}

void TForm1::createHeader(QWidget* client) {
  Image4 = new QLabel(client);
  Image4->setObjectName("Image4");
  Image4->setGeometry(0, 0, kClientWidth, kHeaderHeight);
  Image4->setScaledContents(true);
  Image4->setAttribute(Qt::WA_TranslucentBackground);
  Image4->setPixmap(tarvik::Picture(":/assets/header.svg", Image4->size()));
}

void TForm1::createToolbar(QWidget* client) {
  Panel2 = new QFrame(client);
  Panel2->setObjectName("Panel2");
  Panel2->setGeometry(0, kHeaderHeight, kClientWidth, kToolbarHeight);
  Panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
  SpeedButton3 = AddPictureButton("SpeedButton3", ":/assets/compress.svg", 8, Panel2);
  SpeedButton4 = AddPictureButton("SpeedButton4", ":/assets/help.svg", 64, Panel2);
  SpeedButton5 = AddPictureButton("SpeedButton5", ":/assets/preview.svg", 116, Panel2);
  SpeedButton6 = AddPictureButton("SpeedButton6", ":/assets/exit.svg", 168, Panel2);
  SetToolTip(SpeedButton3, "Compress the page into one line, keeping a backup");
  SetToolTip(SpeedButton4, "Open the help page");
  SetToolTip(SpeedButton5, "Open the compressed page in your browser");
  SetToolTip(SpeedButton6, "Exit QOR! <HTML>");
  // "&Help" is the menu's letter already.
  for (auto [caption, left, button] : {std::tuple{"&Compress", 8, SpeedButton3},
                                       {"He&lp", 72, SpeedButton4},
                                       {"&Preview", 116, SpeedButton5},
                                       {"E&xit", 176, SpeedButton6}}) {
    QLabel* label = AddLabel(caption, left, 48, Panel2, button);
    Describe(label, label->text().remove('&'), "Names the button above");
  }
}

void TForm1::createPages(QWidget* client) {
  PageControl1 = new QTabWidget(client);
  PageControl1->setObjectName("PageControl1");
  const int top = kHeaderHeight + kToolbarHeight;
  PageControl1->setGeometry(0, top, kClientWidth, kClientHeight - top);
  PageControl1->addTab(createFileManagerPage(), "File Manager");
  PageControl1->addTab(createProgressPage(), "Progress");
  PageControl1->addTab(createStatsPage(), "Stats");
  PageControl1->setCurrentWidget(TabSheet1);
}

QWidget* TForm1::createFileManagerPage() {
  TabSheet1 = new QWidget;
  TabSheet1->setObjectName("TabSheet1");
  HtmlName = new QLineEdit(TabSheet1);
  HtmlName->setObjectName("HtmlName");
  HtmlName->setReadOnly(true);
  HtmlName->setGeometry(12, 36, 345, 21);
  AddFieldLabel("H&TML to process:", 12, 24, 36, TabSheet1, HtmlName);
  SpeedButton1 = AddEllipsisButton("SpeedButton1", 364, 36, TabSheet1);
  SetToolTip(SpeedButton1, "Choose the HTML page to compress");
  SpeedButton7 = AddEllipsisButton("SpeedButton7", 387, 36, TabSheet1);
  SpeedButton7->setText(QString());
  SpeedButton7->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
  SetToolTip(SpeedButton7, "Choose a folder: every page below it is compressed");
  // Below the page's box, where the run of a site lists the pages that have warnings.
  ListBox1 = new QListWidget(TabSheet1);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setGeometry(12, 59, 396, 30);
  // A frame would leave room for a row and a half; the two rows stand out on the page alone.
  ListBox1->setFrameShape(QFrame::NoFrame);
  // Long lines end in "..."; the tooltip of each holds it whole.
  ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ListBox1->setTextElideMode(Qt::ElideRight);
  SetToolTip(ListBox1, "The pages of the last run that have warnings, with their first");
  ListBox1->hide();

  OutputFilename = new QComboBox(TabSheet1);
  OutputFilename->setObjectName("OutputFilename");
  OutputFilename->setEditable(true);
  // The history grows only by the commands that add to it, Enter among them.
  OutputFilename->setInsertPolicy(QComboBox::NoInsert);
  OutputFilename->setDuplicatesEnabled(true);
  // The output is exactly what was typed: a completion would turn a new name into one of
  // the history's, and the run would write over that file.
  OutputFilename->setCompleter(nullptr);
  OutputFilename->setGeometry(12, 108, 345, 21);
  AddFieldLabel("&Output to file name:", 12, 96, 108, TabSheet1, OutputFilename);
  // Keys reach the combo box, which hands them to its line edit directly.
  OutputFilename->installEventFilter(this);
  // A page dropped on the box is chosen as on the rest of the window, not pasted as text.
  OutputFilename->lineEdit()->setAcceptDrops(false);
  HtmlName->setAcceptDrops(false);
  SpeedButton2 = AddEllipsisButton("SpeedButton2", 364, 108, TabSheet1);
  SetToolTip(SpeedButton2, "Choose the file to write the compressed page to");

  CheckBox1 = new QCheckBox("&Keep <pre>, scripts and styles as they are", TabSheet1);
  CheckBox1->setObjectName("CheckBox1");
  SetToolTip(CheckBox1,
             "Compress carefully: preformatted text, text areas, scripts and styles keep their "
             "lines, and include and conditional comments stay");
  CheckBox1->setGeometry(12, 140, 370, 21);
  connect(CheckBox1, &QCheckBox::toggled, this, [this](bool careful) { run_.SetCareful(careful); });
  return TabSheet1;
}

QWidget* TForm1::createProgressPage() {
  TabSheet2 = new QWidget;
  TabSheet2->setObjectName("TabSheet2");
  for (auto [text, top] :
       {std::pair{"Total Processing:", 12}, {"Processing:", 60}, {"Creating backup:", 108}}) {
    Describe(AddLabel(text, 12, top, TabSheet2), text, "Names the bar below");
  }
  ProgressBar1 = AddProgressBar("ProgressBar1", 28, TabSheet2);
  ProgressBar2 = AddProgressBar("ProgressBar2", 76, TabSheet2);
  ProgressBar3 = AddProgressBar("ProgressBar3", 124, TabSheet2);
  Button2 = new QPushButton("Ca&ncel", TabSheet2);
  Button2->setObjectName("Button2");
  SetToolTip(Button2, "Stop the run, leaving the page and its backups as they were (Esc)");
  // Beside "Total Processing:", above the bars: below them the page has no room left.
  Button2->setGeometry(314, 2, 75, 24);
  // Escape stops the run wherever the focus is, as long as the button is shown; the
  // button's own shortcut is its Alt letter.
  auto* escape = new QShortcut(Qt::Key_Escape, Button2);
  connect(escape, &QShortcut::activated, Button2, &QPushButton::click);
  Button2->hide();
  return TabSheet2;
}

QWidget* TForm1::createStatsPage() {
  TabSheet3 = new QWidget;
  TabSheet3->setObjectName("TabSheet3");
  Chart1 = new tarvik::Chart(TabSheet3);
  Chart1->setObjectName("Chart1");
  Chart1->setGeometry(8, 16, 385, 117);
  Chart1->setTitle("HTML Stats");
  Chart1->setView3D(315, 360, true);
  Chart1->setBackWallFilled(false);
  Series1 = Chart1->series();
  Series1->setObjectName("Series1");
  Series1->setDefaultColour(Qt::red);
  Series1->setMarksVisible(true);
  Series1->setMarkArrowLength(20);
  return TabSheet3;
}

void TForm1::describeControls() {
  Describe(this, windowTitle(), "Compresses an HTML page into one line, keeping a backup");
  Describe(centralWidget(), windowTitle(), "The toolbar and the pages of the window");
  Describe(Image4, windowTitle(), "The program's header picture");
  Describe(Panel2, "Toolbar", "Compress, Help, Preview and Exit");
  Describe(SpeedButton3, "Compress", "Compresses the page into one line, keeping a backup");
  Describe(SpeedButton4, "Help", "Opens the help page");
  Describe(SpeedButton5, "Preview", "Opens the compressed page in your browser");
  Describe(SpeedButton6, "Exit", "Ends the program");
  Describe(PageControl1, "Pages", "File Manager, Progress and Stats");
  Describe(PageControl1->tabBar(), "Pages", "File Manager, Progress and Stats");
  for (auto [page, what] :
       {std::pair{TabSheet1, "The page to compress and the file to write it to"},
        {TabSheet2, "How far the run has gone"},
        {TabSheet3, "The sizes of the last page compressed"}}) {
    const int tab = PageControl1->indexOf(page);
    Describe(page, PageControl1->tabText(tab), what);
    // A screen reader takes a tab's description from its tooltip.
    PageControl1->setTabToolTip(tab, what);
  }
  Describe(HtmlName, "HTML to process",
           "The page or folder to compress; choose it with the buttons beside it, or drop it on "
           "the window");
  Describe(SpeedButton1, "Choose the page", "Opens a dialog to choose the HTML page to compress");
  Describe(OutputFilename, "Output to file name",
           "The file the compressed page is written to; Enter adds it to the list");
  Describe(SpeedButton7, "Choose a folder",
           "Opens a dialog to choose a folder: every page below it is compressed");
  Describe(ListBox1, "Pages with warnings",
           "The pages of the last run that have warnings, each with its first");
  Describe(SpeedButton2, "Choose the output file",
           "Opens a dialog to choose the file to write the compressed page to");
  Describe(CheckBox1, CheckBox1->text().remove('&'),
           "Compresses carefully: preformatted text, text areas, scripts and styles keep their "
           "lines");
  Describe(ProgressBar1, "Total Processing", "How much of the compressed page is written");
  Describe(ProgressBar2, "Processing", "How much of the page is compressed");
  Describe(ProgressBar3, "Creating backup", "How much of the backup is kept");
  Describe(Button2, "Cancel", "Stops the run, leaving the page and its backups as they were");
  // The chart describes itself by its bars.
  Chart1->setAccessibleName("HTML Stats");
  Describe(Button1, "Compress", "Compresses the page in the boxes");
  for (QAction* title : menuBar()->actions()) {
    if (QMenu* menu = title->menu()) {
      Describe(menu, menu->title().remove('&'), "The commands of the menu");
    }
  }
  QStringList menus;
  for (QAction* title : menuBar()->actions()) menus << title->text().remove('&');
  Describe(menuBar(), "Menu", menus.join(", "));
}

auto TForm1::Guard(void (TForm1::*command)()) {
  return [this, command] { tarvik::RunGuarded(this, [&] { (this->*command)(); }); };
}

void TForm1::connectCommands() {
  connect(Compress1, &QAction::triggered, this, Guard(&TForm1::Compress1Click));
  connect(Preview1, &QAction::triggered, this, Guard(&TForm1::Preview1Click));
  connect(Contents1, &QAction::triggered, this, Guard(&TForm1::Contents1Click));
  connect(About1, &QAction::triggered, this, Guard(&TForm1::About1Click));
  connect(Exit1, &QAction::triggered, this, Guard(&TForm1::Exit1Click));
  connect(SpeedButton1, &QToolButton::clicked, this, Guard(&TForm1::SpeedButton1Click));
  connect(SpeedButton2, &QToolButton::clicked, this, Guard(&TForm1::SpeedButton2Click));
  connect(SpeedButton3, &QToolButton::clicked, this, Guard(&TForm1::SpeedButton3Click));
  connect(SpeedButton4, &QToolButton::clicked, this, Guard(&TForm1::SpeedButton4Click));
  connect(SpeedButton5, &QToolButton::clicked, this, Guard(&TForm1::SpeedButton5Click));
  connect(SpeedButton6, &QToolButton::clicked, this, Guard(&TForm1::SpeedButton6Click));
  connect(Button1, &QPushButton::clicked, this, Guard(&TForm1::Button1Click));
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(OpenFolder1, &QAction::triggered, this, Guard(&TForm1::OpenFolder1Click));
  connect(SpeedButton7, &QToolButton::clicked, this, Guard(&TForm1::SpeedButton7Click));
  connect(Backups1, &QAction::triggered, this, Guard(&TForm1::Backups1Click));
  connect(UndoCompress1, &QAction::triggered, this, Guard(&TForm1::UndoCompress1Click));
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == OutputFilename && event->type() == QEvent::KeyRelease) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    tarvik::RunGuarded(this, [&] { OutputFilenameKeyUp(key); });
  }
  return QMainWindow::eventFilter(watched, event);
}

QString TForm1::LastOutputFile() const { return tarvik::FromPath(run_.LastOutputFile()); }

void TForm1::Compress1Click() { Image1Click(); }
void TForm1::SpeedButton3Click() { Image1Click(); }
void TForm1::SpeedButton4Click() { Image2Click(); }
void TForm1::SpeedButton5Click() { Image5Click(); }
void TForm1::SpeedButton6Click() { Exit1Click(); }
void TForm1::Image2Click() { Contents1Click(); }
void TForm1::Image5Click() { Preview1Click(); }

bool TForm1::MayWriteOutput() {
  const QString output = OutputFilename->currentText();
  if (!tarvik::ReplacesAnotherFile(HtmlName->text(), output)) return true;
  QMessageBox box(QMessageBox::Warning, QString::fromLatin1(tarvik::kApplicationTitle),
                  QString("The file \"%1\" exists already.\nDo you want to replace it with the "
                          "compressed page \"%2\"?\nA backup of it is kept first.")
                      .arg(QFileInfo(output).absoluteFilePath(),
                           QFileInfo(HtmlName->text()).absoluteFilePath()),
                  QMessageBox::Cancel, this);
  QPushButton* replace = box.addButton("Replace", QMessageBox::AcceptRole);
  box.setDefaultButton(QMessageBox::Cancel);
  box.exec();
  return box.clickedButton() == replace;
}

std::optional<tarvik::Rules> TForm1::AskAboutWarnings(
    const std::vector<tarvik::PageWarning>& warnings) {
  QString list;
  for (const tarvik::PageWarning& warning : warnings) {
    list += QString::fromStdString("\u2022 " + tarvik::WarningInPlainWords(warning)) + "\n";
  }
  return AskWhichRules(QString("Joining the lines of this page would change what it shows:\n\n%1\n"
                               "Compress it anyway, keep these parts as they are, or cancel?")
                           .arg(list));
}

std::optional<tarvik::Rules> TForm1::AskWhichRules(const QString& question) {
  QMessageBox box(QMessageBox::Question, QString::fromLatin1(tarvik::kApplicationTitle), question,
                  QMessageBox::NoButton, this);
  QPushButton* anyway = box.addButton("Compress anyway", QMessageBox::AcceptRole);
  QPushButton* keep = box.addButton("Keep them", QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(QMessageBox::Cancel);
  anyway->setObjectName("CompressAnyway");
  keep->setObjectName("KeepThem");
  box.setDefaultButton(keep);
  box.setEscapeButton(cancel);
  box.exec();
  if (box.clickedButton() == anyway) return tarvik::Rules::kDefault;
  if (box.clickedButton() == keep) return tarvik::Rules::kCareful;
  return std::nullopt;
}

void TForm1::Image1Click() {
  if (running_) return;
  if (const QString why = tarvik::CompressRefusal(HtmlName->text(), OutputFilename->currentText());
      !why.isEmpty()) {
    Refuse(why);
    return;
  }
  // A folder is a site, which goes its own way.
  if (QFileInfo(HtmlName->text()).isDir()) {
    StartSiteRun();
    return;
  }
  Button1Click();
}

void TForm1::Button1Click() {
  if (running_ || !MayWriteOutput()) return;
  StartRun();
}

void TForm1::Button2Click() {
  if (!running_) return;
  // The run stops at its next look; the button has then done all it can.
  stop_.request_stop();
  Button2->setEnabled(false);
}

void TForm1::StartRun() {
  const std::string input = tarvik::ToPath(HtmlName->text());
  const std::string output = tarvik::ToPath(OutputFilename->currentText());
  BeginRun();
  RunStep([this, input, output, control = Control()] { return run_.Read(input, output, control); },
          &TForm1::PageRead);
}

template <typename Step>
void TForm1::RunStep(Step step, void (TForm1::*then)(const StepEnd&)) {
  auto* watcher = new QFutureWatcher<StepEnd>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, then] {
    const StepEnd end = watcher->result();
    watcher->deleteLater();
    (this->*then)(end);
  });
  step_ = QtConcurrent::run(&pool_, [step]() {
    StepEnd end;
    try {
      end.outcome = step();
    } catch (...) {
      end.failure = std::current_exception();
    }
    return end;
  });
  watcher->setFuture(step_);
}

void TForm1::PageRead(const StepEnd& end) {
  if (end.failure || end.outcome) {
    EndRun(end);
    return;
  }
  tarvik::Rules rules = CheckBox1->isChecked() ? tarvik::Rules::kCareful : tarvik::Rules::kDefault;
  // Asked here, before anything is written, and not from within the run.
  if (!run_.warnings().empty() && !stop_.stop_requested()) {
    const std::optional<tarvik::Rules> answer = AskAboutWarnings(run_.warnings());
    if (!answer) {
      run_.Drop();
      StepEnd cancelled;
      cancelled.outcome.emplace().status = tarvik::RunStatus::kCancelled;
      EndRun(cancelled);
      return;
    }
    rules = *answer;
  }
  if (stop_.stop_requested()) {
    run_.Drop();
    StepEnd stopped;
    stopped.outcome.emplace().status = tarvik::RunStatus::kCancelled;
    EndRun(stopped);
    return;
  }
  RunStep([this, rules, control = Control()] { return std::optional(run_.Finish(rules, control)); },
          &TForm1::EndRun);
}

void TForm1::BeginRun() {
  running_ = true;
  stop_ = std::stop_source();
  page_before_run_ = PageControl1->currentWidget();
  focus_before_run_ = QApplication::focusWidget();
  SetBusyPointer(true);
  SetInputsEnabled(false);
  PageControl1->setCurrentWidget(TabSheet2);
  Button2->setEnabled(true);
  Button2->show();
  Button2->setFocus();
}

void TForm1::RestoreFocus() {
  // Cancel had the focus, and with it gone the keys would reach no control at all. A box
  // of text would take Ctrl+Z as its own undo, so the pages take it, and with it the keys,
  // for Undo Compress to be reached.
  QWidget* before = focus_before_run_;
  if (before != nullptr && before->isVisible() && qobject_cast<QLineEdit*>(before) == nullptr &&
      qobject_cast<QComboBox*>(before) == nullptr) {
    before->setFocus();
  } else {
    PageControl1->setFocus();
  }
}

void TForm1::EndRun(const StepEnd& end) {
  const bool stopped = stop_.stop_requested();
  running_ = false;
  SetBusyPointer(false);
  for (QProgressBar* bar : {ProgressBar1, ProgressBar2, ProgressBar3}) bar->setValue(1);
  Button2->hide();
  SetInputsEnabled(true);
  RestoreFocus();
  if (end.failure) {
    // The error box then stands over the paths it speaks of, not over empty bars.
    PageControl1->setCurrentWidget(TabSheet1);
    tarvik::RunGuarded(this, [&] { std::rethrow_exception(end.failure); });
  } else if (end.outcome->status == tarvik::RunStatus::kCompressed) {
    tarvik::ShowStats(*Series1, end.outcome->original_size, end.outcome->compressed_size);
    PageControl1->setCurrentWidget(TabSheet3);
    const tarvik::RunOutcome& done = *end.outcome;
    const QString page = QFileInfo(HtmlName->text()).absoluteFilePath();
    const QString output = tarvik::FromPath(done.output_path);
    if (tarvik::PagePath(done.output_path) == tarvik::PagePath(tarvik::ToPath(page))) {
      RememberReplaced({{done.output_path, done.backup_path}},
                       tarvik::BackupFolder::Naming::kByBaseName,
                       QString("the page \"%1\"").arg(page));
    } else if (!done.replaced_backup_path.empty()) {
      RememberReplaced({{done.output_path, done.replaced_backup_path}},
                       tarvik::BackupFolder::Naming::kByBaseName,
                       QString("the output \"%1\"").arg(output));
    } else {
      // A new output replaced nothing; it stays, and so does the page.
      RememberReplaced({}, tarvik::BackupFolder::Naming::kByBaseName, {});
    }
  } else {
    PageControl1->setCurrentWidget(page_before_run_);
    // A Cancel in the question about warnings needs no word; a stop does.
    const QString said = end.outcome->status == tarvik::RunStatus::kCancelled
                             ? (stopped ? kRunCancelled : QString())
                             : QString::fromLocal8Bit(end.outcome->message);
    if (!said.isEmpty() && !close_after_run_) ShowMessage(said);
  }
  if (close_after_run_) close();
}

tarvik::RunControl TForm1::Control() {
  // The position last sent for each bar, kept on the run's thread: most reports move no bar,
  // and those send nothing.
  auto sent = std::make_shared<std::array<int, 3>>();
  sent->fill(-1);
  return {stop_.get_token(), [this, sent, hook = progress_hook_](
                                 tarvik::Stage stage, std::uint64_t done, std::uint64_t total) {
            if (total != 0) {
              const int position =
                  static_cast<int>(std::min<std::uint64_t>(done * 100 / total, 100));
              int& last = (*sent)[static_cast<int>(stage)];
              if (position != last) {
                last = position;
                QMetaObject::invokeMethod(
                    this, [this, stage, position] { ShowProgress(stage, position); },
                    Qt::QueuedConnection);
              }
            }
            if (hook) hook(stage, done, total);
          }};
}

void TForm1::ShowProgress(tarvik::Stage stage, int position) {
  if (!running_) return;
  // The bars keep what they showed: "Total Processing:" the result written against the
  // page's size, "Processing:" the page taken through, and "Creating backup:" the backup.
  switch (stage) {
    case tarvik::Stage::kWrite:
      ProgressBar1->setValue(std::clamp(position, 1, 100));
      break;
    case tarvik::Stage::kCompress:
      ProgressBar2->setValue(std::clamp(position, 1, 100));
      break;
    case tarvik::Stage::kBackup:
      ProgressBar3->setValue(std::clamp(position, 1, 100));
      // From the backup on the run goes to its end (see RunControl).
      Button2->setEnabled(false);
      break;
  }
}

void TForm1::SetInputsEnabled(bool enabled) {
  // The header takes no input; left enabled, it keeps its colours during a run. The
  // Progress page stays enabled for its Cancel button.
  for (QWidget* part : {static_cast<QWidget*>(menuBar()), static_cast<QWidget*>(Panel2),
                        static_cast<QWidget*>(PageControl1->tabBar()), TabSheet1, TabSheet3}) {
    part->setEnabled(enabled);
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!running_) {
    QMainWindow::closeEvent(event);
    return;
  }
  // The run stops first, leaving everything as it was; then the window closes.
  close_after_run_ = true;
  Button2Click();
  event->ignore();
}

void TForm1::Exit1Click() {
  close();
  QCoreApplication::quit();
}

void TForm1::About1Click() {
  if (AboutBox != nullptr) AboutBox->exec();
}

void TForm1::Preview1Click() {
  const QString page = LastOutputFile();
  if (page.isEmpty() || !QFileInfo(page).isFile()) return;
  const QString folder = QFileInfo(page).absolutePath();
  if (!QDir::setCurrent(folder)) {
    throw std::runtime_error("I/O error: cannot make \"" + tarvik::ToPath(folder) +
                             "\" the current folder");
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

void TForm1::Contents1Click() {
  const QString help = FindHelpFile(QCoreApplication::applicationDirPath());
  if (!help.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(help));
}

QString TForm1::ChooseFile() {
  const int answer = OpenDialog1->exec();
  // The name box's completer may have opened its list as the dialog closed; left open,
  // it would take the next click meant for the window.
  for (QCompleter* completer : OpenDialog1->findChildren<QCompleter*>()) {
    if (completer->popup() != nullptr) completer->popup()->hide();
  }
  if (answer != QDialog::Accepted) return {};
  const QString path = OpenDialog1->selectedFiles().value(0);
  if (path.isEmpty()) return {};
  QDir::setCurrent(QFileInfo(path).absolutePath());
  return path;
}

void TForm1::AddToHistory(const QString& path) {
  // Adding to an empty list would make the new entry the output text as well.
  const QString text = OutputFilename->currentText();
  OutputFilename->addItem(path);
  OutputFilename->setEditText(text);
}

void TForm1::SpeedButton1Click() {
  // selectFile ignores an empty name, so the name box is emptied by hand.
  OpenDialog1->selectFile(QString());
  if (QLineEdit* name = FileNameBox(OpenDialog1)) name->clear();
  OpenDialog1->setNameFilters({kPageFilter, kAllFilter});
  OpenDialog1->selectNameFilter(kPageFilter);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1->setWindowTitle("Open");
  const QString path = ChooseFile();
  if (path.isEmpty()) return;
  ChooseInput(path);
}

void TForm1::Refuse(const QString& why) {
  // The chart left on the Stats page would be read as this command's outcome.
  Series1->Clear();
  PageControl1->setCurrentWidget(TabSheet1);
  ShowMessage(why);
}

void TForm1::ChooseInput(const QString& path) {
  // An output that is still the last page's own path was the window's choice, not the
  // person's; left there, the new page would be written over the last one.
  const bool follows = tarvik::OutputFollowsPage(HtmlName->text(), OutputFilename->currentText());
  QDir::setCurrent(QFileInfo(path).absolutePath());
  HtmlName->setText(path);
  // The chart is the last page's, not this one's.
  Series1->Clear();
  if (follows) OutputFilename->setEditText(path);
  AddToHistory(path);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  // During a run the window takes no input, dropped pages included. Any local file is
  // taken, so that one that is no page is told why on the drop.
  if (!running_ && !tarvik::DroppedPage(event->mimeData()->urls()).isEmpty()) {
    event->acceptProposedAction();
  }
}

void TForm1::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  const QString page = tarvik::DroppedPage(urls);
  if (running_ || page.isEmpty()) return;
  if (const QString why = tarvik::DropRefusal(page); !why.isEmpty()) {
    event->ignore();
    // Not from within the drop, which the file manager waits on while a box is open.
    QMetaObject::invokeMethod(
        this, [this, why] { Refuse(why); }, Qt::QueuedConnection);
    return;
  }
  event->acceptProposedAction();
  ChooseInput(page);
}

void TForm1::SpeedButton2Click() {
  OpenDialog1->setAcceptMode(QFileDialog::AcceptSave);
  OpenDialog1->setWindowTitle("Save As");
  const QString path = ChooseFile();
  if (!path.isEmpty()) OutputFilename->setEditText(path);
}

void TForm1::OutputFilenameKeyUp(int key) {
  if (key == Qt::Key_Return || key == Qt::Key_Enter) AddToHistory(OutputFilename->currentText());
}

void TForm1::ShowMessage(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(tarvik::kApplicationTitle), text,
                  QMessageBox::Ok, this);
  box.exec();
}

void TForm1::SetBusyPointer(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  // The pointer of work going on in the background: the window still takes Cancel.
  if (busy) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}
