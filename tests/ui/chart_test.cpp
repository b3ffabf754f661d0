/*
 * Checks the chart in two halves: the texts it writes beside bars and axis, and the geometry
 * LayOutChart works out from a Chart's LayoutInput. The table of runs passes through a real widget
 * into that layout, and Faults measures the result against the same input, so an empty list means
 * a legible chart. Its text widths come from a function in the input, which lets one table run
 * with the window's font and with a made-up wider one. The last test feeds in empty, huge and
 * non-finite values and asks for bounded geometry and a picture of the right size.
 */
#include "chart.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chart_layout.h"

namespace {

using tarvik::ChartLayout;
using tarvik::ChartLayoutInput;

TEST(ChartTest, WritesMarksAsWholeNumbers) {
  // Rounding goes to the nearest whole number: -116.6666 gives "-117" and 0.6 gives "1". A small
  // negative such as -0.3 has to lose its sign as well, since "-0" would be wrong.
  const std::vector<std::pair<double, QString>> cases = {
      {32.04712, "32"},
      {18204, "18,204"},
      {-116.6666, "-117"},
      // Once shown with three decimals beside sizes with none.
      {-20.455, "-20"},
      {-0.3, "0"},
      {0.6, "1"},
      {4294967295.0, "4,294,967,295"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(tarvik::Chart::MarkText(value), text) << value;
}

TEST(ChartTest, WritesShortWholeAxisLabels) {
  struct Case {
    double value, step;
    QString text;
  };
  // The step decides the unit as well as the value, so that no label needs a fraction. 4.5e9 on an
  // axis stepping by 500e6 is written "4,500M", because in G it would be 4.5, while 4e9 with a
  // step of 1e9 becomes "4G". Zero carries no suffix, whatever the step.
  const std::vector<Case> cases = {
      {0, 1, "0"},          {250, 50, "250"},         {-200, 100, "-200"},     {2500, 500, "2,500"},
      {20000, 5000, "20k"}, {-1000, 1000, "-1k"},     {70e6, 10e6, "70M"},     {0, 50e6, "0"},
      {4e9, 1e9, "4G"},     {4.5e9, 500e6, "4,500M"}, {1e12, 200e9, "1,000G"},
  };
  for (const Case& c : cases) EXPECT_EQ(tarvik::AxisText(c.value, c.step), c.text) << c.value;
}

// The statistics of pages from one byte to 4 GB: percent saved, original and compressed size.
struct RunStats {
  const char* name;
  // Percent falls below zero where a page grows: 6 bytes that become 13 give (6 - 13) / 6 * 100 =
  // -116.667.
  double percent, original, compressed;
};
const std::vector<RunStats> kRuns = {
    {"1-byte page", -1000, 1, 11},
    {"small page grows", -116.667, 6, 13},
    {"typical page", 32.047, 18204, 12377},
    {"only comments", 16.667, 12, 10},
    {"20 MB page", -20.455, 20971520, 25261000},
    {"70 MB page", 41.2, 73400320, 43159000},
    {"nothing saved", 0, 9999, 9999},
    {"4 GB page", 99.999, 4294967295.0, 43000},
    {"4 GB page, little saved", 0.001, 4294967295.0, 4294920000.0},
};

// Everything that makes the chart illegible, as a list of what went wrong.
std::vector<std::string> Faults(const ChartLayoutInput& input, const ChartLayout& layout) {
  std::vector<std::string> faults;
  // Boxes are measured from the chart's own top left corner, so the area starts at 0, 0.
  const QRectF area(QPointF(0, 0), input.area);
  struct Text {
    std::string what;
    QRectF box;
  };
  // Every text box is gathered here with a name for it, so that the loops at the end can test each
  // against the chart's edge and against the others.
  std::vector<Text> texts = {{"title", layout.title}};
  for (const ChartLayout::Tick& tick : layout.ticks) {
    texts.push_back({"axis label " + tick.text.toStdString(), tick.box});
    if (tick.text.contains('.')) faults.push_back("axis label " + tick.text.toStdString());
    if (tick.box.right() > layout.plot.left()) faults.push_back("axis label in the plot");
  }
  for (int i = 1; i < layout.ticks.size(); ++i) {
    // The distance is taken without its sign, so it makes no difference whether the ticks run up
    // or down the axis.
    if (std::abs(layout.ticks[i].y - layout.ticks[i - 1].y) < input.line) {
      faults.push_back("axis labels closer than a line");
    }
  }
  for (int i = 0; i < layout.bars.size(); ++i) {
    const ChartLayout::Bar& bar = layout.bars[i];
    // Bars are matched to their input by position, so the layout must keep their number and order;
    // the caller asserts the number first.
    const QString label = input.bars[i].label;
    texts.push_back({"label " + label.toStdString(), bar.label});
    texts.push_back({"mark " + bar.mark.toStdString(), bar.mark_box});
    // Joining the lines with a blank must give the label back, which catches a lost word and a
    // word broken in two.
    if (bar.label_lines.join(' ') != label) {
      faults.push_back("label shown as " + bar.label_lines.join('|').toStdString());
    }
    for (const QString& line : bar.label_lines) {
      // The hundredth allows for rounding in floating-point widths.
      if (input.text_width(line) > bar.label.width() + 0.01) faults.push_back("label cut");
    }
    if (bar.mark != tarvik::MarkText(input.bars[i].value)) {
      faults.push_back("mark shown as " + bar.mark.toStdString());
    }
    if (input.text_width(bar.mark) > bar.mark_box.width()) faults.push_back("mark cut");
    if (bar.mark.contains('.')) faults.push_back("mark " + bar.mark.toStdString() + " not whole");
    if (bar.label.height() < input.line * bar.label_lines.size()) faults.push_back("label short");
    if (bar.mark_box.height() < input.line) faults.push_back("mark short");
    if (bar.front.top() < layout.plot.top() - 0.01 ||
        bar.front.bottom() > layout.plot.bottom() + 0.01) {
      faults.push_back("bar " + std::to_string(i) + " leaves the plot");
    }
    // The bar itself is among the others here, so a mark may not cover its own bar either.
    for (const ChartLayout::Bar& other : layout.bars) {
      if (bar.mark_box.intersects(other.front)) faults.push_back("mark over a bar");
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!area.contains(texts[i].box)) faults.push_back(texts[i].what + " leaves the chart");
    // Starting at i + 1 takes each pair once. Boxes that merely share an edge do not intersect, so
    // texts may touch.
    for (size_t j = i + 1; j < texts.size(); ++j) {
      if (texts[i].box.intersects(texts[j].box)) {
        faults.push_back(texts[i].what + " over " + texts[j].what);
      }
    }
  }
  if (layout.plot.height() < 2 * input.line) faults.push_back("the plot is squeezed");
  return faults;
}

std::string Joined(const std::vector<std::string>& faults) {
  std::string joined;
  for (const std::string& fault : faults) joined += "\n  " + fault;
  return joined;
}

TEST(ChartTest, LaysOutEveryRunLegibly) {
  // The window's font, as it falls back on this system, and a wider, taller stand-in.
  tarvik::Chart chart;
  // The size, font, title and view are set before any input is taken, since LayoutInput is read
  // from the chart afterwards.
  chart.resize(385, 117);
  chart.setFont(QFont("MS Sans Serif", 8));
  chart.setTitle("HTML Stats");
  chart.setView3D(315, 360, true);
  chart.series()->setMarkArrowLength(20);
  struct Font {
    const char* name;
    std::function<ChartLayoutInput()> input;
  };
  // The inputs are functions because each must be taken after the series is refilled in the loop
  // below; an input taken here would hold no bars.
  const std::vector<Font> fonts = {
      {"window font", [&] { return chart.LayoutInput(QFontMetricsF(chart.font())); }},
      {"wide font",
       [&] {
         ChartLayoutInput input = chart.LayoutInput(QFontMetricsF(chart.font()));
         input.line = 15;
         // At 7 to a character, "Percent Compressed" with its 18 characters is 126 wide.
         input.text_width = [](const QString& text) { return 7.0 * text.size(); };
         return input;
       }},
  };
  for (const Font& font : fonts) {
    for (const RunStats& run : kRuns) {
      chart.series()->Clear();
      chart.series()->Add(run.percent, "Percent Compressed", Qt::red);
      chart.series()->Add(run.original, "Original Size", Qt::blue);
      chart.series()->Add(run.compressed, "Compressed Size", Qt::yellow);
      const ChartLayoutInput input = font.input();
      const ChartLayout layout = tarvik::LayOutChart(input);
      // This stops the test before the indices 0 to 2 below could reach past the end.
      ASSERT_EQ(layout.bars.size(), 3);
      // Whatever the values beside them, the labels stand alike: once "Percent Compressed"
      // took two lines at 70 MB and one at 20 MB.
      const std::vector<QStringList> labels = {
          layout.bars[0].label_lines, layout.bars[1].label_lines, layout.bars[2].label_lines};
      EXPECT_EQ(labels,
                (std::vector<QStringList>{
                    {"Percent", "Compressed"}, {"Original", "Size"}, {"Compressed", "Size"}}))
          << font.name << ", " << run.name;
      EXPECT_EQ(Faults(input, layout), std::vector<std::string>{})
          << font.name << ", " << run.name << ":" << Joined(Faults(input, layout));
      if (std::string(font.name) == "window font") {
        chart.grab().save(QString(ARTEFACT_DIR) + "/chart-" + QString(run.name).replace(' ', '-') +
                          ".png");
      }
    }
  }
}

TEST(ChartTest, LaysOutOddValuesWithoutFailing) {
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  // The pair 1.7e308 and -1.7e308 is finite, but the distance between them, 3.4e308, overflows a
  // double to infinity. A range worked out by subtraction meets that even without an infinite
  // input.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"zeros", {0, 0, 0}},
      {"very large", {1e300, 1e-300, 5}},
      {"beyond counting", {1.7e308, -1.7e308, 5}},
      {"not a number", {std::numeric_limits<double>::quiet_NaN(), 1, 2}},
      {"infinite", {std::numeric_limits<double>::infinity(), 1, 2}},
  };
  for (const Case& c : cases) {
    tarvik::Chart chart;
    chart.resize(385, 117);
    chart.setTitle("HTML Stats");
    for (double value : c.values) chart.series()->Add(value, "bar", Qt::red);
    const ChartLayout layout = tarvik::LayOutChart(chart.LayoutInput(QFontMetricsF(chart.font())));
    EXPECT_EQ(layout.bars.size(), c.values.size()) << c.name;
    // The axis keeps between 2 and 13 ticks even for no bars or a range of zero, so a tick step of
    // zero or infinity cannot show up as an empty or endless axis.
    EXPECT_GE(layout.ticks.size(), 2) << c.name;
    EXPECT_LE(layout.ticks.size(), 13) << c.name;
    for (const ChartLayout::Bar& bar : layout.bars) {
      EXPECT_TRUE(layout.plot.adjusted(-1, -1, 1, 1).contains(bar.front)) << c.name;
    }
    // Grabbing the widget makes it paint, so the drawing code meets the odd values too.
    const QImage picture = chart.grab().toImage();
    EXPECT_EQ(picture.size(), QSize(385, 117)) << c.name;
  }
}

}  // namespace
