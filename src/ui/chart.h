#pragma once

#include <QColor>
#include <QFontMetricsF>
#include <QObject>
#include <QString>
#include <QVector>
#include <QWidget>
#include <cstdint>

#include "chart_layout.h"

namespace tarvik {

// A bar series: each bar has a value, a label shown under it and a colour. Its value is
// shown as a mark above the bar, on an arrow.
class BarSeries : public QObject {
  Q_OBJECT

 public:
  struct Bar {
    double value;
    QString label;
    QColor colour;
  };

  explicit BarSeries(QObject* parent = nullptr);

  void Clear();
  void Add(double value, const QString& label, const QColor& colour);

  const QVector<Bar>& bars() const { return bars_; }
  void setDefaultColour(const QColor& colour) { default_colour_ = colour; }
  bool marksVisible() const { return marks_visible_; }
  void setMarksVisible(bool visible);
  int markArrowLength() const { return mark_arrow_length_; }
  void setMarkArrowLength(int length);

 signals:
  void changed();

 private:
  QVector<Bar> bars_;
  QColor default_colour_ = Qt::red;
  bool marks_visible_ = true;
  int mark_arrow_length_ = 8;
};

// A bar chart drawn in 3-D: a title, a value axis, an unfilled back wall, and the bars of
// one series with their marks.
class Chart : public QWidget {
  Q_OBJECT

 public:
  explicit Chart(QWidget* parent = nullptr);

  BarSeries* series() const { return series_; }

  void setTitle(const QString& title);
  // The view: tilted by `elevation` degrees about the horizontal axis (315 looks down
  // from above the front) and turned by `rotation` about the vertical (360 faces front).
  void setView3D(int elevation, int rotation, bool perspective);
  void setBackWallFilled(bool filled);

  // The text of a bar's mark: 32, 18,204.
  static QString MarkText(double value);

  // What the layout needs from the chart as it stands, measured with `metrics`.
  ChartLayoutInput LayoutInput(const QFontMetricsF& metrics) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BarSeries* series_;
  QString title_;
  int elevation_ = 345;
  int rotation_ = 345;
  bool perspective_ = true;
  bool back_wall_filled_ = true;
};

// The labels of the three bars of a run's statistics, in their order.
inline constexpr char kPercentCompressed[] = "Percent Compressed";
inline constexpr char kOriginalSize[] = "Original Size";
inline constexpr char kCompressedSize[] = "Compressed Size";

// Puts into `series` the statistics of a run that made `original` bytes into `compressed`,
// a page's or a site's: the percent saved in red, then the two sizes in blue and yellow.
void ShowStats(BarSeries& series, std::uint64_t original, std::uint64_t compressed);

}  // namespace tarvik
