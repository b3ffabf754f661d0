#include "chart.h"

#include <gtest/gtest.h>

#include <QImage>
#include <limits>
#include <vector>

namespace {

TEST(ChartTest, WritesMarksAsPeopleReadThem) {
  EXPECT_EQ(tarvik::Chart::MarkText(32.04712), "32.047");
  EXPECT_EQ(tarvik::Chart::MarkText(18204), "18,204");
  EXPECT_EQ(tarvik::Chart::MarkText(-116.6666), "-116.667");
}

TEST(ChartTest, DrawsAnyValues) {
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"zeros", {0, 0, 0}},
      {"negative percent", {-116.7, 6, 13}},
      {"very large", {1e300, 1e-300, 5}},
      {"not a number", {std::numeric_limits<double>::quiet_NaN(), 1, 2}},
  };
  for (const Case& c : cases) {
    tarvik::Chart chart;
    chart.resize(385, 117);
    chart.setTitle("HTML Stats");
    chart.setView3D(315, 360, true);
    chart.setBackWallFilled(false);
    for (double value : c.values) chart.series()->Add(value, "bar", Qt::red);
    const QImage picture = chart.grab().toImage();
    EXPECT_EQ(picture.size(), QSize(385, 117)) << c.name;
    picture.save(QString(ARTEFACT_DIR) + "/chart-" + QString(c.name).replace(' ', '-') + ".png");
  }
}

}  // namespace
