/*
 * Turns series of timed values into a PNG or SVG picture. writeTrend asks sizeFor for a size with
 * enough height, builds a TrendLayout for that size, and hands both series and layout to
 * paintTrend. The layout settles the axes, lanes and the mapping from time and value to pixels
 * once, and the painting takes its positions from there. Both must get the same series in the same
 * order, since a series' index picks its colour, legend place, axis and lane.
 */
#include "record/plot.h"

#include <QDateTime>
#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>
#include <algorithm>
#include <cmath>

namespace orvane::record {

namespace {

using namespace std::chrono;

constexpr double kMargin = 12;
constexpr double kValueAxisWidth = 72;
constexpr double kTitleHeight = 8;
constexpr double kLegendRow = 20;
constexpr double kTimeAxisHeight = 44;
constexpr double kLaneHeight = 34;
constexpr double kLaneGap = 6;
constexpr double kLegendColumn = 170;
// The words keep at least this much height however many lanes and legend rows there are.
constexpr double kLeastWordsHeight = 200;
// A time axis around a single moment, so that its samples stand inside the frame.
constexpr auto kLoneSpan = std::chrono::seconds(60);

int legendColumns(double width)
{
    // Never less than one, as callers divide by it. A width of 800 leaves 800 - 24 - 72 = 704,
    // which takes 4 columns of 170.
    return std::max(1, static_cast<int>((width - 2 * kMargin - kValueAxisWidth) / kLegendColumn));
}

double legendHeight(std::size_t series, double width)
{
    const auto columns = static_cast<std::size_t>(legendColumns(width));
    // The division rounds up to whole rows: 5 series in 4 columns give (5 + 3) / 4 = 2 rows, and
    // no series give none.
    return static_cast<double>((series + columns - 1) / columns) * kLegendRow;
}

double millisOf(TimePoint t)
{
    return static_cast<double>(duration_cast<milliseconds>(t.time_since_epoch()).count());
}

// A step of 1, 2 or 5 times a power of ten that cuts the span into at most `most` parts.
double niceStep(double span, int most)
{
    // The span must be above zero for the logarithm. A span of 37 in at most 8 parts gives raw
    // 4.625 and p 1; 1 and 2 are too small, so the step is 5.
    const double raw = span / most;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw)
            return m * p;
    return 10 * p;
}

QString valueLabel(double v, double step)
{
    // Just enough decimals to tell neighbouring steps apart: a step of 0.5 gives one, 0.02 gives
    // two.
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    return QString::number(v, 'f', decimals);
}

} // namespace

QColor seriesColor(std::size_t n)
{
    static const QColor palette[] = {
        QColor(0x1f, 0x77, 0xb4), QColor(0xd6, 0x27, 0x28), QColor(0x2c, 0xa0, 0x2c),
        QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b),
        QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf), QColor(0xbc, 0xbd, 0x22),
        QColor(0x7f, 0x7f, 0x7f),
    };
    // The colours repeat after the last one, so series 0 and 10 look the same.
    return palette[n % std::size(palette)];
}

namespace {

// A range grown value by value. lo and hi mean nothing until any is set: the first value replaces
// both, so 50 and 60 give 50..60 and not 0..60.
struct Span {
    double lo = 0, hi = 0;
    bool any = false;
    void add(double v)
    {
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
    void add(const Span &o)
    {
        if (o.any) {
            add(o.lo);
            add(o.hi);
        }
    }
    double width() const { return hi - lo; }
};

// A word keeps at least this share of its axis' height: below it, the axis would flatten it.
constexpr double kLeastShare = 0.2;

// How well the series' spans share one axis: the smallest share of the axis any of them keeps
// (a series of one value keeps all it has).
double worstShare(const std::vector<Span> &spans)
{
    // The axis would have to cover the union of the spans, so distance counts as well as width:
    // 0..10 and 1000..1010 share an axis of 1010 and keep about 0.01 each.
    Span all;
    for (const auto &s : spans)
        all.add(s);
    double worst = 1;
    for (const auto &s : spans)
        if (s.width() > 0 && all.width() > 0)
            worst = std::min(worst, s.width() / all.width());
    return worst;
}

} // namespace

// The order of the steps matters: value spans decide the axes, the number of axes decides the
// right edge, and the legend and bits decide what height is left for the words. Bits and words
// without a finite value stay on axis 0.
TrendLayout::TrendLayout(const std::vector<Series> &series, QSize size, const PlotRange &range)
    : m_size(size), m_axis(series.size(), 0)
{
    std::optional<TimePoint> first, last;
    std::vector<Span> spans(series.size());
    for (std::size_t i = 0; i < series.size(); ++i) {
        const Series &s = series[i];
        m_words += !s.bit;
        for (const auto &[t, v] : s.samples) {
            // A sample without a value still stretches the time axis, so a gap at either end stays
            // visible.
            first = first ? std::min(*first, t) : t;
            last = last ? std::max(*last, t) : t;
            if (v && !s.bit && std::isfinite(*v))
                spans[i].add(*v);
        }
    }
    // The widest words take the left axis; each other word joins the axis where it and the
    // words already there all keep a fair share of the height, else the right axis.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < series.size(); ++i)
        if (!series[i].bit && spans[i].any)
            order.push_back(i);
    // Stable, so that words of equal width keep the order they were given in and the axes come out
    // the same each time.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return spans[a].width() > spans[b].width();
    });
    std::vector<Span> onAxis[2];
    for (std::size_t i : order) {
        double share[2] = {0, 0};
        for (int a = 0; a < 2; ++a) {
            auto with = onAxis[a];
            with.push_back(spans[i]);
            share[a] = onAxis[a].empty() && a == 1 ? 0 : worstShare(with);
        }
        // With 0..1000 on the left, 0..300 keeps 0.3 and joins it, while 0..50 would keep 0.05 and
        // goes right. A constant 5000 next to 0..100 also goes right: it has no width to lose but
        // would squeeze the other to 0.02.
        int axis = share[0] >= kLeastShare || onAxis[0].empty() ? 0 : 1;
        // When neither axis gives a fair share, the word goes left only if the worst share is
        // better there.
        if (axis == 1 && share[1] < kLeastShare && !onAxis[1].empty() && share[0] > share[1])
            axis = 0;
        m_axis[i] = axis;
        onAxis[axis].push_back(spans[i]);
    }
    m_axes = onAxis[1].empty() ? 1 : 2;
    for (int a = 0; a < 2; ++a) {
        Span all;
        for (const auto &s : onAxis[a])
            all.add(s);
        m_low[a] = all.any ? all.lo : 0;
        m_high[a] = all.any ? all.hi : 0;
        // y divides by high - low, so an axis with no values or a single constant is opened by one
        // each way: a constant 7 gives 6..8, and no values give -1..1.
        if (!all.any || all.width() < 1e-9) {
            m_low[a] -= 1;
            m_high[a] += 1;
        } else {
            // Keeps the extremes off the frame: 0..100 becomes -5..105.
            const double pad = all.width() * 0.05;
            m_low[a] -= pad;
            m_high[a] += pad;
        }
    }
    // Limits that were asked for win over the samples' own times. With neither, the axis is one
    // second from the clock's epoch.
    m_from = range.since.value_or(first.value_or(TimePoint{}));
    m_to = range.until.value_or(last.value_or(m_from + seconds(1)));
    if (m_to <= m_from) {
        // One moment (a lone sample, a one-cycle recording): put it in the middle.
        if (!range.since)
            m_from -= kLoneSpan / 2;
        // If the start was given, it stays and the axis runs 60 seconds on from it; otherwise the
        // moment has 30 seconds on either side.
        m_to = m_from + kLoneSpan;
    }
    const std::size_t bits = series.size() - m_words;
    const double top = kMargin + kTitleHeight + legendHeight(series.size(), size.width());
    const double left = kMargin + kValueAxisWidth;
    const double right = size.width() - kMargin - (m_axes == 2 ? kValueAxisWidth : 0);
    const double bottom = size.height() - kTimeAxisHeight;
    const double lanes = bits * (kLaneHeight + kLaneGap);
    // Lanes are taken off the bottom, but the words keep 40 pixels even when the given size is too
    // small for everything. Without words the plot area has no height.
    const double wordsBottom = m_words ? std::max(top + 40, bottom - lanes) : top;
    m_plot = QRectF(QPointF(left, top), QPointF(right, wordsBottom));
    // Bits alone share the height.
    double laneTop = m_words ? wordsBottom + kLaneGap : top;
    // Two bits alone in 400 pixels get 400 / 2 - 6 = 194 each. The test on bits also keeps the
    // division from a zero count.
    const double laneHeight =
        !m_words && bits ? std::max(kLaneHeight, (bottom - top) / bits - kLaneGap) : kLaneHeight;
    // There is one entry a series, so indexes match. A word's entry is an empty rectangle, which
    // is how y and paintTrend tell it from a bit.
    for (const auto &s : series) {
        if (!s.bit) {
            m_lanes.emplace_back();
            continue;
        }
        m_lanes.emplace_back(QPointF(left, laneTop), QPointF(right, laneTop + laneHeight));
        laneTop += laneHeight + kLaneGap;
    }
}

QSize TrendLayout::sizeFor(const std::vector<Series> &series, QSize least)
{
    std::size_t bits = 0;
    for (const auto &s : series)
        bits += s.bit;
    const bool words = bits < series.size();
    // Adds up the same parts as the constructor, so the two must change together. Three words and
    // two bits at width 800 need 20 + 40 for the legend + 206 + 80 + 44 = 390 pixels.
    const double needed = kMargin + kTitleHeight + legendHeight(series.size(), least.width()) +
                          (words ? kLeastWordsHeight + kLaneGap : 0) +
                          static_cast<double>(bits) * (kLaneHeight + kLaneGap) + kTimeAxisHeight;
    return QSize(least.width(), std::max(least.height(), static_cast<int>(std::ceil(needed))));
}

QPointF TrendLayout::legendAt(std::size_t series) const
{
    const auto columns = static_cast<std::size_t>(legendColumns(m_size.width()));
    // Entries fill row by row: with 4 columns, series 5 stands in column 1 of row 1, at 84 + 170 =
    // 254 across and 20 + 20 = 40 down.
    return QPointF(kMargin + kValueAxisWidth +
                       static_cast<double>(series % columns) * kLegendColumn,
                   kMargin + kTitleHeight + static_cast<double>(series / columns) * kLegendRow);
}

int TrendLayout::axisOf(std::size_t series) const
{
    return series < m_axis.size() ? m_axis[series] : 0;
}

QRectF TrendLayout::laneOf(std::size_t series) const
{
    return series < m_lanes.size() ? m_lanes[series] : QRectF();
}

double TrendLayout::x(TimePoint t) const
{
    // A time outside the axis gives a fraction below 0 or above 1 and so a place outside the plot
    // area; paintTrend's clipping hides it.
    const double f = (millisOf(t) - millisOf(m_from)) / (millisOf(m_to) - millisOf(m_from));
    return m_plot.left() + f * m_plot.width();
}

double TrendLayout::y(std::size_t series, double value) const
{
    const QRectF lane = laneOf(series);
    if (!lane.isEmpty()) {
        const double inset = lane.height() * 0.2;
        // Any value but zero counts as on. The levels stand a fifth of the lane in from its edges,
        // 6.8 pixels in a lane of 34.
        return value != 0 ? lane.top() + inset : lane.bottom() - inset;
    }
    const int axis = axisOf(series);
    // Pixels count downwards, so the fraction is taken off the bottom edge. The constructor has
    // made high greater than low.
    const double f = (value - m_low[axis]) / (m_high[axis] - m_low[axis]);
    return m_plot.bottom() - f * m_plot.height();
}

// Background, legend, grid and frames come first and the lines last, so that the grid never covers
// a line.
void paintTrend(QPainter &p, const std::vector<Series> &series, const TrendLayout &layout)
{
    const QRectF full(QPointF(0, 0), QSizeF(layout.size()));
    p.fillRect(full, Qt::white);
    p.setRenderHint(QPainter::Antialiasing, false);
    QFont font = p.font();
    font.setPixelSize(12);
    p.setFont(font);
    const QFontMetricsF fm(font);
    const QColor grid(0xe4, 0xe4, 0xe4), axisPen(0x50, 0x50, 0x50);

    // The legend, in as many columns as the width takes.
    for (std::size_t i = 0; i < series.size(); ++i) {
        const double x = layout.legendAt(i).x();
        const double y = layout.legendAt(i).y();
        p.fillRect(QRectF(x, y + 5, 22, 4), seriesColor(i));
        p.setPen(axisPen);
        const QString note = series[i].bit           ? QStringLiteral(" (bit)")
                             : layout.axisOf(i) == 1 ? QStringLiteral(" (right axis)")
                                                     : QString();
        p.drawText(QPointF(x + 28, y + 12), QString::fromStdString(series[i].name) + note);
    }

    // The words' area and the lanes together, so that each time mark runs through the whole
    // picture.
    QRectF all = layout.plotArea();
    for (std::size_t i = 0; i < series.size(); ++i)
        if (!layout.laneOf(i).isEmpty())
            all = all.united(layout.laneOf(i));

    // The time axis in local time, on whole steps of the local clock.
    const double spanMs = millisOf(layout.to()) - millisOf(layout.from());
    static const double steps[] = {1e3,     2e3,     5e3,     10e3,    15e3,     30e3,    60e3,
                                   120e3,   300e3,   600e3,   900e3,   1800e3,   3600e3,  7200e3,
                                   10800e3, 21600e3, 43200e3, 86400e3, 172800e3, 604800e3};
    // About one label for 110 pixels, and room for at least two. At 704 pixels that is 6.4, so an
    // hour takes steps of ten minutes (6 parts), as five minutes would make 12.
    const double most = std::max(2.0, all.width() / 110);
    // The longest step stands when even it gives more parts than wanted.
    double step = steps[std::size(steps) - 1];
    for (double s : steps)
        if (spanMs / s <= most) {
            step = s;
            break;
        }
    const QDateTime fromLocal =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(millisOf(layout.from())), Qt::LocalTime);
    const double offset = fromLocal.offsetFromUtc() * 1000.0;
    const QString format = step < 60e3      ? QStringLiteral("HH:mm:ss")
                           : step < 86400e3 ? QStringLiteral("HH:mm")
                                            : QStringLiteral("MM-dd HH:mm");
    // Adding the offset makes the rounding happen on the local clock, and taking it off leads back
    // to UTC. At UTC+1 a step of one day thus starts at local midnight, 23:00 UTC.
    for (double t = std::ceil((millisOf(layout.from()) + offset) / step) * step - offset;
         t <= millisOf(layout.to()); t += step) {
        const TimePoint tp{
            duration_cast<TimePoint::duration>(milliseconds(static_cast<long long>(t)))};
        const double x = layout.x(tp);
        p.setPen(grid);
        p.drawLine(QPointF(x, all.top()), QPointF(x, all.bottom()));
        p.setPen(axisPen);
        p.drawLine(QPointF(x, all.bottom()), QPointF(x, all.bottom() + 4));
        const QString label =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t), Qt::LocalTime).toString(format);
        const double w = fm.horizontalAdvance(label);
        p.drawText(
            QPointF(std::clamp(x - w / 2, 0.0, layout.size().width() - w - 1), all.bottom() + 18),
            label);
    }
    const QDateTime toLocal =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(millisOf(layout.to())), Qt::LocalTime);
    const QString caption = QStringLiteral("local time, ") +
                            fromLocal.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                            QStringLiteral(" to ") +
                            toLocal.toString(fromLocal.date() == toLocal.date()
                                                 ? QStringLiteral("HH:mm:ss")
                                                 : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    p.drawText(QPointF(all.left(), all.bottom() + 36), caption);

    // The value axes of the words: the left one with the grid, the right one with its labels.
    if (layout.hasWords()) {
        const QRectF a = layout.plotArea();
        for (int axis = 0; axis < layout.axes(); ++axis) {
            const double low = layout.low(axis), high = layout.high(axis);
            const double vstep = niceStep(high - low, 8);
            // Starts at the first multiple of the step inside the axis: -5..105 has a step of 20
            // and is marked 0, 20 and on to 100.
            for (double v = std::ceil(low / vstep) * vstep; v <= high; v += vstep) {
                const double yy = a.bottom() - (v - low) / (high - low) * a.height();
                // Repeated adding can land a hair beside zero, which would be printed with a minus
                // sign; anything within half a step of zero is labelled 0.
                const QString label = valueLabel(std::abs(v) < vstep / 2 ? 0 : v, vstep);
                if (axis == 0) {
                    p.setPen(grid);
                    p.drawLine(QPointF(a.left(), yy), QPointF(a.right(), yy));
                    p.setPen(axisPen);
                    p.drawText(QPointF(a.left() - 6 - fm.horizontalAdvance(label), yy + 4), label);
                } else {
                    p.setPen(axisPen);
                    p.drawLine(QPointF(a.right(), yy), QPointF(a.right() + 4, yy));
                    p.drawText(QPointF(a.right() + 7, yy + 4), label);
                }
            }
        }
        p.setPen(axisPen);
        p.drawRect(a);
    }
    for (std::size_t i = 0; i < series.size(); ++i) {
        const QRectF lane = layout.laneOf(i);
        if (lane.isEmpty())
            continue;
        p.setPen(axisPen);
        p.drawRect(lane);
        // The labels use the same y as the line, so they stand level with its two heights.
        p.drawText(QPointF(lane.left() - 14, layout.y(i, 1) + 4), QStringLiteral("1"));
        p.drawText(QPointF(lane.left() - 14, layout.y(i, 0) + 4), QStringLiteral("0"));
    }

    // The lines, clipped to the axes: a segment joins two samples that both have a value.
    for (std::size_t i = 0; i < series.size(); ++i) {
        const Series &s = series[i];
        const QRectF clip = s.bit ? layout.laneOf(i) : layout.plotArea();
        p.save();
        // Two pixels more above and below, so that a line running along the edge keeps its full
        // thickness.
        p.setClipRect(clip.adjusted(0, -2, 0, 2));
        p.setRenderHint(QPainter::Antialiasing, true);
        QPen pen(seriesColor(i), 2);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        QPainterPath path;
        std::vector<QPointF> lone;
        bool open = false;
        for (std::size_t k = 0; k < s.samples.size(); ++k) {
            const auto &[t, v] = s.samples[k];
            // Ends the current run; the next value starts a new one with moveTo, which leaves the
            // gap undrawn.
            if (!v || !std::isfinite(*v)) {
                open = false;
                continue;
            }
            const QPointF at(layout.x(t), layout.y(i, *v));
            const bool next = k + 1 < s.samples.size() && s.samples[k + 1].second;
            if (!open) {
                path.moveTo(at);
                open = true;
                if (!next) {
                    // A value alone between gaps joins nothing: a dot, so that it is seen.
                    lone.push_back(at);
                    open = false;
                }
                continue;
            }
            // A bit holds its old level until the new sample's time and then jumps: 0 at 10:00 and
            // 1 at 10:05 draw a flat line to 10:05 and then an upright one.
            if (s.bit)
                path.lineTo(QPointF(at.x(), path.currentPosition().y()));
            path.lineTo(at);
        }
        p.drawPath(path);
        p.setPen(Qt::NoPen);
        // The brush is set only after the path is drawn, as drawPath would fill the path with it.
        // restore then takes it away for the next series.
        p.setBrush(seriesColor(i));
        for (const QPointF &at : lone)
            p.drawEllipse(at, 4, 4);
        p.restore();
    }
}

bool isTrendFile(const std::string &path)
{
    const QString file = QString::fromStdString(path);
    return file.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive) ||
           file.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive);
}

bool writeTrend(const std::string &path, const std::vector<Series> &series, QSize least,
                const PlotRange &range, std::string &why)
{
    const QSize size = TrendLayout::sizeFor(series, least);
    const TrendLayout layout(series, size, range);
    const QString file = QString::fromStdString(path);
    // Any other ending is written as PNG; isTrendFile is not asked here.
    if (file.endsWith(QStringLiteral(".svg"), Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setFileName(file);
        svg.setSize(size);
        // The view box equals the size, so one painter unit is one pixel, as in the PNG.
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(QStringLiteral("Trend"));
        QPainter p;
        if (!p.begin(&svg)) {
            why = "cannot write " + path;
            return false;
        }
        paintTrend(p, series, layout);
        p.end();
        // Looked at after end(), since the document is complete only once the painter has
        // finished.
        if (!QFile::exists(file) || QFile(file).size() == 0) {
            why = "cannot write " + path;
            return false;
        }
        return true;
    }
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    paintTrend(p, series, layout);
    // The painter must let go of the image before it is saved.
    p.end();
    // Saving through a QFile lets the message carry the system's own reason.
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || !image.save(&out, "PNG")) {
        why = "cannot write " + path + ": " + out.errorString().toStdString();
        return false;
    }
    return true;
}

} // namespace orvane::record
