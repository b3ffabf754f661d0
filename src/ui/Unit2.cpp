#include "Unit2.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <utility>

#include "ui_support.h"

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName("AboutBox");
  setWindowTitle("About");
  // Only with CustomizeWindowHint do the flags say all the buttons there are: without it a
  // window manager may add a maximize button to a box of a fixed size.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(298, 213);

  auto* panel = new QFrame(this);
  panel->setObjectName("Panel1");
  panel->setGeometry(8, 8, 281, 161);
  // Lowered outside, raised inside.
  panel->setFrameStyle(QFrame::Box | QFrame::Sunken);
  panel->setLineWidth(1);
  panel->setMidLineWidth(0);

  auto* icon = new QLabel(panel);
  icon->setObjectName("ProgramIcon");
  icon->setGeometry(4, 4, 36, 36);
  icon->setScaledContents(true);
  icon->setPixmap(tarvik::Picture(":/assets/tarvik.svg", QSize(36, 36)));

  auto* product = new QLabel("QOR! <HTML>", panel);
  product->setObjectName("ProductName");
  product->setTextFormat(Qt::PlainText);
  QFont big = font();
  big.setFamily("MS Sans Serif");
  big.setPointSize(12);
  product->setFont(big);
  product->adjustSize();

  auto* version = new QLabel("Version 1.0", panel);
  version->setObjectName("Version");
  version->adjustSize();

  auto* maker = new QLabel("Made by the tarvik makers", panel);
  maker->setObjectName("Copyright");
  maker->adjustSize();

  auto* address = new QLabel("https://tarvik.example.org", panel);
  address->setObjectName("Comments");
  address->setWordWrap(true);
  address->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  address->resize(225, address->heightForWidth(225));

  // The lines were placed to stand centred in "MS Sans Serif"; in the font that stands in
  // for it they are centred by their own widths, at the same heights.
  for (auto [line, top] :
       {std::pair<QLabel*, int>{product, 16}, {version, 36}, {maker, 52}, {address, 144}}) {
    line->move((panel->width() - line->width()) / 2, top);
  }

  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("OKButton");
  ok->setGeometry(111, 180, 75, 25);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  using tarvik::Describe;
  Describe(this, "About", "The program's name, version and makers");
  Describe(panel, "QOR! <HTML>", "The program's name, version and makers");
  Describe(icon, "Program icon", "The icon of QOR! <HTML>");
  Describe(product, product->text(), "The program's name");
  Describe(version, version->text(), "The program's version");
  Describe(maker, maker->text(), "Who made the program");
  Describe(address, address->text(), "The makers' web address");
  Describe(ok, "OK", "Closes the box");
}

void TAboutBox::showEvent(QShowEvent* event) {
  // A dialog with an owner is placed over it; this box stands in the middle of the screen.
  if (const QScreen* screen = this->screen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
  QDialog::showEvent(event);
}
