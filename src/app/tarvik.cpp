// QOR! <HTML>: start-up of the desktop program.

#include <QApplication>

#include "Unit1.h"
#include "Unit2.h"
#include "compress.h"
#include "ui_support.h"

int main(int argc, char** argv) {
  // A page or a backup opened as descriptor 1 or 2 would take Qt's messages.
  if (!tarvik::FillClosedStandardDescriptors()) return 2;
  // A run stopped by Ctrl-C, a logout or a kill leaves no unfinished file behind.
  tarvik::RemoveTemporariesOnSignals();
  // A site's run takes its pages in the batches qor takes them in.
  tarvik::RaiseOpenFileLimit();
  QApplication application(argc, argv);
  QApplication::setApplicationName(tarvik::kApplicationTitle);
  QApplication::setDesktopFileName("tarvik");

  TForm1 Form1;
  TAboutBox AboutBox(&Form1);
  AboutBox.hide();
  Form1.SetAboutBox(&AboutBox);

  // "tarvik PAGE", as the desktop's "Open with" starts it, begins with that page chosen.
  const QString page = tarvik::PageFromArguments(QCoreApplication::arguments());
  if (!page.isEmpty()) Form1.ChooseInput(page);

  Form1.show();
  return QApplication::exec();
}
