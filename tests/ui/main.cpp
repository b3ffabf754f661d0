// The window tests run real widgets on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>

#include "compress.h"

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // As the program starts: a site's batches as large as qor's.
  tarvik::RaiseOpenFileLimit();
  QApplication application(argc, argv);
  QApplication::setApplicationName("QOR");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
