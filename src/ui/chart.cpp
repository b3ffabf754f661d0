/*
 * Keeps a series of labelled bars and paints them as a bar chart with a 3-D look. A change to the
 * series emits changed, on which Chart schedules a repaint and rewrites the text a screen reader
 * gets. Painting gathers sizes, bars and view settings in LayoutInput, has LayOutChart work out
 * the places, and then draws from back to front, so that nearer shapes cover farther ones.
 */
#include "chart.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygonF>
#include <cmath>
#include <numbers>

#include "page_run.h"

namespace tarvik {

BarSeries::BarSeries(QObject* parent) : QObject(parent) {}

void BarSeries::Clear() {
  bars_.clear();
  emit changed();
}

void BarSeries::Add(double value, const QString& label, const QColor& colour) {
  // An invalid colour stands for "none given" and takes the series' default.
  bars_.push_back({value, label, colour.isValid() ? colour : default_colour_});
  emit changed();
}

void BarSeries::setMarksVisible(bool visible) {
  marks_visible_ = visible;
  emit changed();
}

void BarSeries::setMarkArrowLength(int length) {
  mark_arrow_length_ = length;
  emit changed();
}

void ShowStats(BarSeries& series, std::uint64_t original, std::uint64_t compressed) {
  // Clear and the three Adds emit changed four times. Qt merges the repaints they ask for, while
  // the screen reader's text is rebuilt each time.
  series.Clear();
  series.Add(PercentSaved(original, compressed), QString::fromLatin1(kPercentCompressed), Qt::red);
  series.Add(static_cast<double>(original), QString::fromLatin1(kOriginalSize), Qt::blue);
  series.Add(static_cast<double>(compressed), QString::fromLatin1(kCompressedSize), Qt::yellow);
}

Chart::Chart(QWidget* parent) : QWidget(parent), series_(new BarSeries(this)) {
  connect(series_, &BarSeries::changed, this, qOverload<>(&QWidget::update));
  // A screen reader reads the bars' values, as a person reads them off the chart.
  connect(series_, &BarSeries::changed, this, [this] {
    QStringList bars;
    for (const BarSeries::Bar& bar : series_->bars()) {
      bars << bar.label + ": " + tarvik::MarkText(bar.value);
    }
    setAccessibleDescription(bars.isEmpty() ? QStringLiteral("No page compressed yet")
                                            : bars.join("; "));
  });
  // Set by hand, as the new series has not emitted changed yet.
  setAccessibleDescription(QStringLiteral("No page compressed yet"));
  // Qt then fills the widget with the palette's Window colour before paintEvent, which draws no
  // background of its own.
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, Qt::white);
  setPalette(colours);
}

void Chart::setTitle(const QString& title) {
  title_ = title;
  update();
}

void Chart::setView3D(int elevation, int rotation, bool perspective) {
  elevation_ = elevation;
  rotation_ = rotation;
  perspective_ = perspective;
  update();
}

void Chart::setBackWallFilled(bool filled) {
  back_wall_filled_ = filled;
  update();
}

// The qualified name reaches the namespace's function; a bare MarkText here would call this method
// again without end.
QString Chart::MarkText(double value) { return tarvik::MarkText(value); }

ChartLayoutInput Chart::LayoutInput(const QFontMetricsF& metrics) const {
  // The depth of the 3-D view grows as the view tilts away from straight on.
  const double tilt = std::sin((360 - elevation_) * std::numbers::pi / 180);
  // Angles are in degrees, and 360 is straight on: a rotation of 345 gives sin(15°), about 0.26.
  const double turn = std::sin((360 - rotation_) * std::numbers::pi / 180);
  ChartLayoutInput input;
  input.area = size();
  input.line = metrics.height();
  // The metrics are captured by value, so the function stays usable after the caller's object is
  // gone.
  input.text_width = [metrics](const QString& text) { return metrics.horizontalAdvance(text); };
  input.title = title_;
  for (const BarSeries::Bar& bar : series_->bars()) input.bars.push_back({bar.value, bar.label});
  input.marks = series_->marksVisible();
  input.arrow = series_->markArrowLength();
  // Runs from 0 to 20: a rotation of 360 gives 10, and 345 gives about 12.6.
  input.depth_x = 10 + 10 * turn;
  // The floor of 0.2 keeps a depth of 2 when the view is straight on. An elevation of 345 gives 10
  // * 0.26 * 1.4, about 3.6.
  input.depth_y = 10 * std::max(0.2, std::abs(tilt) * 1.4);
  input.perspective = perspective_;
  return input;
}

void Chart::paintEvent(QPaintEvent*) {
  const ChartLayout layout = LayOutChart(LayoutInput(QFontMetricsF(font())));
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::black);
  painter.drawText(layout.title, Qt::AlignCenter, title_);
  const QRectF& plot = layout.plot;
  // A widget too small for a plot shows its title alone.
  if (plot.width() <= 0 || plot.height() <= 0) return;

  // The back wall, its floor and the left wall, drawn as outlines.
  const QRectF wall = plot.translated(layout.back);
  if (back_wall_filled_) painter.fillRect(wall, QColor(235, 235, 235));
  painter.setPen(QPen(Qt::gray, 1));
  painter.drawRect(wall);
  // These three lines join the front plane's corners to the wall's; the top right corner is left
  // open.
  painter.drawLine(plot.bottomLeft(), wall.bottomLeft());
  painter.drawLine(plot.bottomRight(), wall.bottomRight());
  painter.drawLine(plot.topLeft(), wall.topLeft());
  painter.drawLine(plot.bottomLeft(), plot.bottomRight());
  painter.drawLine(plot.bottomLeft(), plot.topLeft());

  for (const ChartLayout::Tick& tick : layout.ticks) {
    // tick.y belongs to the front plane, so the grid line is shifted with the wall: 100 with a
    // shift of -5 is drawn at 95. The tick's text keeps its own box.
    const double y = tick.y + layout.back.y();
    painter.setPen(QPen(QColor(200, 200, 200), 1, Qt::DotLine));
    painter.drawLine(QPointF(wall.left(), y), QPointF(wall.right(), y));
    painter.setPen(Qt::black);
    painter.drawText(tick.box, Qt::AlignRight | Qt::AlignVCenter, tick.text);
  }

  // Colours come from the series and places from the layout, matched by index. LayoutInput passes
  // the bars in series order, and the layout must keep that order and add none.
  const QVector<BarSeries::Bar>& bars = series_->bars();
  for (int i = 0; i < layout.bars.size(); ++i) {
    const ChartLayout::Bar& place = layout.bars[i];
    const QRectF& front = place.front;
    const QColor colour = bars[i].colour;
    painter.setPen(QPen(colour.darker(160), 1));
    painter.setBrush(colour);
    painter.drawRect(front);
    painter.setBrush(colour.lighter(130));
    // The top face, lighter than the front: the front's upper edge and the same edge moved by
    // place.deep. The right side below is built likewise, but darker.
    painter.drawPolygon(QPolygonF({front.topLeft(), front.topLeft() + place.deep,
                                   front.topRight() + place.deep, front.topRight()}));
    painter.setBrush(colour.darker(130));
    painter.drawPolygon(QPolygonF({front.topRight(), front.topRight() + place.deep,
                                   front.bottomRight() + place.deep, front.bottomRight()}));

    painter.setPen(Qt::black);
    painter.drawText(place.label, Qt::AlignHCenter | Qt::AlignTop, place.label_lines.join('\n'));
    // A bar without mark text gets neither arrow nor box.
    if (place.mark.isEmpty()) continue;
    painter.drawLine(place.arrow);
    painter.setBrush(QColor(255, 255, 200));
    painter.drawRect(place.mark_box);
    painter.drawText(place.mark_box, Qt::AlignCenter, place.mark);
  }
}

}  // namespace tarvik
