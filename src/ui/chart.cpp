#include "chart.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "value_format.h"

namespace tarvik {

BarSeries::BarSeries(QObject* parent) : QObject(parent) {}

void BarSeries::Clear() {
  bars_.clear();
  emit changed();
}

void BarSeries::Add(double value, const QString& label, const QColor& colour) {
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

Chart::Chart(QWidget* parent) : QWidget(parent), series_(new BarSeries(this)) {
  connect(series_, &BarSeries::changed, this, qOverload<>(&QWidget::update));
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

QString Chart::MarkText(double value) { return QString::fromStdString(FormatValue(value, 3)); }

namespace {

// Round steps for the value axis: 1, 2 or 5 times a power of ten, about four of them.
double AxisStep(double span) {
  const double rough = span / 4;
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double factor : {1.0, 2.0, 5.0}) {
    if (rough <= factor * power) return factor * power;
  }
  return 10 * power;
}

}  // namespace

void Chart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics metrics(font());
  const int line = metrics.height();

  painter.setPen(Qt::black);
  painter.drawText(QRect(0, 2, width(), line), Qt::AlignHCenter, title_);

  // The depth of the 3-D view grows as the view tilts away from straight on.
  const double tilt = std::sin((360 - elevation_) * std::numbers::pi / 180);
  const double turn = std::sin((360 - rotation_) * std::numbers::pi / 180);
  const double depth_x = 10 + 10 * turn;
  const double depth_y = 10 * std::max(0.2, std::abs(tilt) * 1.4);

  const QVector<BarSeries::Bar>& bars = series_->bars();
  double low = 0;
  double high = 0;
  for (const BarSeries::Bar& bar : bars) {
    if (std::isfinite(bar.value)) {
      low = std::min(low, bar.value);
      high = std::max(high, bar.value);
    }
  }
  if (high - low <= 0 || !std::isfinite(high - low)) high = low + 1;
  const double step = AxisStep(high - low);
  low = std::floor(low / step) * step;
  high = std::ceil(high / step) * step;

  QVector<double> ticks;
  for (double tick = low; tick <= high + step / 2 && ticks.size() < 50; tick += step) {
    ticks.push_back(tick);
  }
  QString widest;
  for (double tick : ticks) {
    const QString text = MarkText(tick);
    if (text.size() > widest.size()) widest = text;
  }
  const double mark_room = series_->marksVisible() ? series_->markArrowLength() + line : 0;
  const QRectF plot(metrics.horizontalAdvance(widest) + 8, line + 4 + depth_y + mark_room / 2,
                    width() - metrics.horizontalAdvance(widest) - 16 - depth_x,
                    height() - (line + 4 + depth_y + mark_room / 2) - line - 4);
  if (plot.width() <= 0 || plot.height() <= 0) return;
  auto y_of = [&](double value) {
    const double clamped = std::clamp(value, low, high);
    return plot.bottom() - (clamped - low) / (high - low) * plot.height();
  };
  const QPointF back(depth_x, -depth_y);

  // The back wall, its floor and the left wall, drawn as outlines.
  const QRectF wall = plot.translated(back);
  if (back_wall_filled_) painter.fillRect(wall, QColor(235, 235, 235));
  painter.setPen(QPen(Qt::gray, 1));
  painter.drawRect(wall);
  painter.drawLine(plot.bottomLeft(), wall.bottomLeft());
  painter.drawLine(plot.bottomRight(), wall.bottomRight());
  painter.drawLine(plot.topLeft(), wall.topLeft());
  painter.drawLine(plot.bottomLeft(), plot.bottomRight());
  painter.drawLine(plot.bottomLeft(), plot.topLeft());

  // Value axis with grid lines on the back wall.
  for (double tick : ticks) {
    const double y = y_of(tick);
    painter.setPen(QPen(QColor(200, 200, 200), 1, Qt::DotLine));
    painter.drawLine(QPointF(wall.left(), y + back.y()), QPointF(wall.right(), y + back.y()));
    painter.setPen(Qt::black);
    painter.drawText(QRectF(0, y - line / 2.0, plot.left() - 4, line),
                     Qt::AlignRight | Qt::AlignVCenter, MarkText(tick));
  }

  if (bars.isEmpty()) return;
  const double slot = plot.width() / bars.size();
  const double zero = y_of(0);
  for (int i = 0; i < bars.size(); ++i) {
    const BarSeries::Bar& bar = bars[i];
    const double value = std::isfinite(bar.value) ? bar.value : 0;
    const double left = plot.left() + slot * i + slot * 0.2;
    const double width = slot * 0.6;
    const double top = std::min(y_of(value), zero);
    const double bottom = std::max(y_of(value), zero);
    // Perspective: bars further from the middle show a little more of their side.
    const double spread =
        perspective_ ? 1 + 0.25 * ((left + width / 2) - plot.center().x()) / plot.width() : 1;
    const QPointF deep(back.x() * spread, back.y());

    const QRectF front(left, top, width, std::max(1.0, bottom - top));
    const QColor colour = bar.colour;
    painter.setPen(QPen(colour.darker(160), 1));
    painter.setBrush(colour);
    painter.drawRect(front);
    painter.setBrush(colour.lighter(130));
    painter.drawPolygon(QPolygonF(
        {front.topLeft(), front.topLeft() + deep, front.topRight() + deep, front.topRight()}));
    painter.setBrush(colour.darker(130));
    painter.drawPolygon(QPolygonF({front.topRight(), front.topRight() + deep,
                                   front.bottomRight() + deep, front.bottomRight()}));

    painter.setPen(Qt::black);
    painter.drawText(QRectF(plot.left() + slot * i, plot.bottom() + 2, slot, line),
                     Qt::AlignHCenter | Qt::AlignTop, bar.label);

    if (!series_->marksVisible()) continue;
    // The mark stands on an arrow above the bar; a bar that goes down starts at the axis.
    const QPointF foot(left + width / 2 + deep.x() / 2, top + deep.y() / 2);
    const QPointF head = foot - QPointF(0, series_->markArrowLength());
    painter.setPen(QPen(Qt::black, 1));
    painter.drawLine(foot, head);
    const QString text = MarkText(bar.value);
    const QRectF box(head.x() - metrics.horizontalAdvance(text) / 2.0 - 3, head.y() - line,
                     metrics.horizontalAdvance(text) + 6, line);
    painter.setBrush(QColor(255, 255, 200));
    painter.drawRect(box);
    painter.drawText(box, Qt::AlignCenter, text);
  }
}

}  // namespace tarvik
