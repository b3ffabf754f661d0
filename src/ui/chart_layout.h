#pragma once

#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>

namespace tarvik {

// What the chart's layout needs to know: the sizes of the widget and of its texts, and the
// values. No widget or painter takes part, so any value a run gives can be laid out and
// checked in a test.
struct ChartLayoutInput {
  QSizeF area;
  // The height of a line of text, and the width of a given text, in the chart's font.
  double line = 14;
  std::function<double(const QString&)> text_width;
  QString title;
  struct Bar {
    double value;
    QString label;
  };
  QVector<Bar> bars;
  bool marks = true;
  double arrow = 20;
  // Where the back wall lies behind the front: so far to the right and so far up.
  double depth_x = 10;
  double depth_y = 10;
  // Bars further from the middle show more of their side.
  bool perspective = true;
};

// Where everything goes. Each label of two words or more stands in two lines of about one
// width, at every size. No two texts overlap, no text leaves the area or covers a bar, and
// each label and mark shows whole, from a 1-byte page to a 4 GB one, negative percentages
// included, at the chart's size in the window.
struct ChartLayout {
  QRectF title;
  // The front of the box the bars stand in; the back wall is it moved by `back`.
  QRectF plot;
  QPointF back;
  double low = 0;
  double high = 1;
  struct Tick {
    double value;
    double y;  // on the front
    QString text;
    QRectF box;
  };
  QVector<Tick> ticks;
  struct Bar {
    QRectF front;
    QPointF deep;  // how far its top and side reach back
    QStringList label_lines;
    QRectF label;
    QString mark;
    QRectF mark_box;
    QLineF arrow;  // from the bar to the mark
  };
  QVector<Bar> bars;
};

ChartLayout LayOutChart(const ChartLayoutInput& input);

// The text of a bar's mark, a whole number with its thousands grouped: 32, 18,204, -117.
QString MarkText(double value);

// The label of `value` on an axis counted in `step`s, whole as the marks are and short
// enough to leave the plot its room: 250 and 2,500 by 250; 20k by 5,000; 70M; 4G.
QString AxisText(double value, double step);

}  // namespace tarvik
