#include "chart_layout.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "value_format.h"

namespace tarvik {

namespace {

constexpr double kGap = 2;
constexpr double kMarkPadding = 3;
constexpr int kMaxTicks = 12;
constexpr double kShortestArrow = 6;
constexpr double kFarthest = 1e300;

// A round step for the value axis, 1, 2 or 5 times a power of ten, that cuts `span` into
// at most `intervals` parts.
double AxisStep(double span, int intervals) {
  const double rough = span / std::max(1, intervals);
  const double power = std::pow(10.0, std::floor(std::log10(rough)));
  for (double factor : {1.0, 2.0, 5.0}) {
    if (rough <= factor * power * (1 + 1e-9)) return factor * power;
  }
  return 10 * power;
}

// `text` shortened with an ellipsis until it is at most `room` wide.
QString Elided(QString text, double room, const std::function<double(const QString&)>& width) {
  if (width(text) <= room) return text;
  const QString ellipsis = QStringLiteral("\u2026");
  while (!text.isEmpty() && width(text + ellipsis) > room) text.chop(1);
  return text + ellipsis;
}

// `label` in lines no wider than `room`, broken at blanks; a word that cannot fit alone
// is shortened.
QStringList Wrapped(const QString& label, double room,
                    const std::function<double(const QString&)>& width) {
  QStringList lines;
  for (const QString& word : label.split(' ', Qt::SkipEmptyParts)) {
    if (!lines.isEmpty() && width(lines.back() + ' ' + word) <= room) {
      lines.back() += ' ' + word;
    } else {
      lines << Elided(word, room, width);
    }
  }
  return lines;
}

// `label` in two lines of about one width, broken at the blank that leaves the wider line
// narrowest, so that the labels stand alike whatever the values beside them. Lines that
// would not fit `room` are broken as Wrapped breaks them; one word stays one line.
QStringList Balanced(const QString& label, double room,
                     const std::function<double(const QString&)>& width) {
  const QStringList words = label.split(' ', Qt::SkipEmptyParts);
  if (words.size() < 2) return Wrapped(label, room, width);
  QStringList best;
  double best_width = 0;
  for (int split = 1; split < words.size(); ++split) {
    const QStringList lines = {words.mid(0, split).join(' '), words.mid(split).join(' ')};
    const double wider = std::max(width(lines[0]), width(lines[1]));
    if (best.isEmpty() || wider < best_width) {
      best = lines;
      best_width = wider;
    }
  }
  return best_width <= room ? best : Wrapped(label, room, width);
}

struct Scale {
  double low;
  double high;
  double step;
  int steps;
};

// The next round step after `step`: 1, 2, 5, 10, 20, ...
double NextStep(double step) {
  const double power = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
  const double factor = step / power;
  return factor < 1.5 ? 2 * power : factor < 3.5 ? 5 * power : 10 * power;
}

Scale ScaleFor(const QVector<ChartLayoutInput::Bar>& bars, int intervals) {
  double low = 0;
  double high = 0;
  for (const ChartLayoutInput::Bar& bar : bars) {
    // Far beyond any page, yet finite, so that the axis can still be counted in steps.
    if (std::isfinite(bar.value)) {
      low = std::min(low, std::max(bar.value, -kFarthest));
      high = std::max(high, std::min(bar.value, kFarthest));
    }
  }
  if (!(high - low > 0)) high = low + 1;
  // Whole steps, so that every value on the axis is a whole number, as the marks are.
  double step = std::max(1.0, AxisStep(high - low, intervals));
  // Rounding the ends out to whole steps may add a step at either end.
  while (std::ceil(high / step) - std::floor(low / step) > intervals && std::isfinite(step * 10)) {
    step = NextStep(step);
  }
  const double first = std::floor(low / step);
  const double last = std::ceil(high / step);
  return {first * step, last * step, step, static_cast<int>(last - first)};
}

}  // namespace

QString MarkText(double value) { return QString::fromStdString(FormatValue(value, 0)); }

QString AxisText(double value, double step) {
  // Beyond any page's size, but a value all the same.
  if (std::abs(value) >= 1e15 || step >= 1e15) return QString::number(value, 'g', 3);
  // Nothing is nothing in any unit: "0", not "0M".
  if (value == 0) return QStringLiteral("0");
  // The largest unit that the step is a whole number of, so that every label is whole.
  for (const auto& [unit, suffix] : {std::pair{1e9, "G"}, {1e6, "M"}, {1e3, "k"}}) {
    if (step >= unit) return QString::fromStdString(FormatValue(value / unit, 0)) + suffix;
  }
  return QString::fromStdString(FormatValue(value, 0));
}

ChartLayout LayOutChart(const ChartLayoutInput& input) {
  const auto& width = input.text_width;
  const double line = input.line;
  const int count = static_cast<int>(input.bars.size());
  ChartLayout layout;
  layout.back = QPointF(input.depth_x, -input.depth_y);

  const double title_width = std::min(width(input.title), input.area.width());
  layout.title = QRectF((input.area.width() - title_width) / 2, kGap, title_width, line);

  // The axis labels' width sets the slots' width, which sets how many lines the bar labels
  // take, which sets the plot's height and so the axis labels: a few rounds settle it.
  // Should the plot be squeezed below two lines, the marks' arrows give up length first.
  double arrow = input.arrow;
  double axis_width = 0;
  Scale scale{0, 1, 1, 1};
  QVector<QStringList> labels(count);
  double plot_left = 0;
  double plot_width = 0;
  double plot_top = 0;
  double plot_bottom = 0;
  for (int round = 0; round < 6; ++round) {
    // The highest mark stands on its arrow above the back of the highest bar's top, clear
    // of the title.
    const double mark_room = input.marks ? line + arrow + input.depth_y / 2 : 0;
    plot_top = layout.title.bottom() + kGap + std::max({mark_room, input.depth_y, line / 2});
    plot_left = axis_width > 0 ? axis_width + 2 * kGap : kGap;
    plot_width = input.area.width() - plot_left - input.depth_x - kGap;
    const double slot = count > 0 ? plot_width / count : plot_width;
    int label_lines = 1;
    for (int i = 0; i < count; ++i) {
      labels[i] = Balanced(input.bars[i].label, slot, width);
      label_lines = std::max(label_lines, static_cast<int>(labels[i].size()));
    }
    // The lowest axis label reaches half a line below the floor.
    plot_bottom = input.area.height() - std::max(label_lines * line, line / 2) - kGap;
    const double plot_height = plot_bottom - plot_top;
    const double shortfall = std::max(0.0, 2 * line - plot_height);
    const double shorter = std::max(std::min(arrow, kShortestArrow), arrow - shortfall);
    const int intervals =
        std::clamp(static_cast<int>(std::floor(plot_height / line)), 1, kMaxTicks);
    scale = ScaleFor(input.bars, intervals);
    double widest = 0;
    for (int i = 0; i <= scale.steps; ++i) {
      widest = std::max(widest, width(AxisText(scale.low + i * scale.step, scale.step)));
    }
    if (widest == axis_width && shorter == arrow) break;
    axis_width = widest;
    arrow = shorter;
  }
  layout.plot =
      QRectF(plot_left, plot_top, std::max(0.0, plot_width), std::max(0.0, plot_bottom - plot_top));
  layout.low = scale.low;
  layout.high = scale.high;
  const QRectF& plot = layout.plot;
  auto y_of = [&](double value) {
    const double clamped = std::clamp(std::isfinite(value) ? value : 0.0, scale.low, scale.high);
    return plot.bottom() - (clamped - scale.low) / (scale.high - scale.low) * plot.height();
  };

  for (int i = 0; i <= scale.steps; ++i) {
    const double value = scale.low + i * scale.step;
    const double y = y_of(value);
    const QString text = AxisText(value, scale.step);
    const double text_width = width(text);
    layout.ticks.push_back(
        {value, y, text,
         QRectF(plot.left() - 2 * kGap - text_width, y - line / 2, text_width, line)});
  }

  if (count == 0) return layout;
  const double slot = plot.width() / count;
  const double zero = y_of(0);
  for (int i = 0; i < count; ++i) {
    const ChartLayoutInput::Bar& bar = input.bars[i];
    ChartLayout::Bar place;
    const double slot_left = plot.left() + slot * i;
    const double left = slot_left + slot * 0.2;
    const double bar_width = slot * 0.6;
    const double top = std::min(y_of(bar.value), zero);
    const double bottom = std::max(y_of(bar.value), zero);
    const double spread =
        input.perspective ? 1 + 0.25 * ((left + bar_width / 2) - plot.center().x()) / plot.width()
                          : 1;
    place.deep = QPointF(layout.back.x() * spread, layout.back.y());
    // A bar of nothing still shows as a line, standing on the axis.
    place.front = QRectF(left, std::min(top, bottom - 1), bar_width, std::max(1.0, bottom - top));

    place.label_lines = labels[i];
    double label_width = 0;
    for (const QString& text : labels[i]) label_width = std::max(label_width, width(text));
    place.label = QRectF(slot_left + (slot - label_width) / 2, plot.bottom() + kGap, label_width,
                         line * labels[i].size());

    if (input.marks) {
      // A bar that goes down has its mark above the axis, where it starts.
      const QPointF foot(left + bar_width / 2 + place.deep.x() / 2, top + place.deep.y() / 2);
      const QPointF head = foot - QPointF(0, arrow);
      place.arrow = QLineF(foot, head);
      place.mark = Elided(MarkText(bar.value), slot - 2 * kMarkPadding, width);
      const double box_width = width(place.mark) + 2 * kMarkPadding;
      const double box_left =
          std::max(slot_left, std::min(head.x() - box_width / 2, slot_left + slot - box_width));
      place.mark_box = QRectF(box_left, head.y() - line, box_width, line);
    }
    layout.bars.push_back(place);
  }
  return layout;
}

}  // namespace tarvik
