// QOR! <HTML>: start-up of the desktop program.

#include <QApplication>

#include "Unit1.h"
#include "Unit2.h"
#include "ui_support.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(tarvik::kApplicationTitle);
  QApplication::setDesktopFileName("tarvik");

  TForm1 Form1;
  TAboutBox AboutBox(&Form1);
  AboutBox.hide();
  Form1.SetAboutBox(&AboutBox);

  Form1.show();
  return QApplication::exec();
}
