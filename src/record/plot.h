#pragma once

#include "record/timetext.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPainter;

// The trend picture: one line a point over a time axis in local time, a value axis for the
// words (and a second one on the right for words of another magnitude), a lane for each bit drawn
// as steps, a legend, and a gap wherever a sample had no value.
namespace orvane::record {

struct Series {
    std::string name; // "05:D100"
    bool bit = false;
    std::vector<std::pair<TimePoint, std::optional<double>>> samples; // in time order
};

struct PlotRange {
    std::optional<TimePoint> since, until; // the time axis; unset: the samples' own span
};

// Where everything goes in a picture of the size: the time and value axes and each series'
// place, so that the painting and whoever checks it agree.
class TrendLayout {
public:
    TrendLayout(const std::vector<Series> &series, QSize size, const PlotRange &range = {});
    // The size a picture of these series needs: at least the size given, taller when the legend
    // and the bits' lanes would leave the words no room or push the time axis out.
    static QSize sizeFor(const std::vector<Series> &series, QSize least);

    QSize size() const { return m_size; }
    QRectF plotArea() const { return m_plot; } // where the words are drawn
    QRectF laneOf(std::size_t series) const;   // a bit's lane; empty for a word
    double x(TimePoint t) const;
    // The place of a value of the series: on the value axis for a word, low or high in its lane
    // for a bit.
    double y(std::size_t series, double value) const;
    TimePoint from() const { return m_from; }
    TimePoint to() const { return m_to; }
    bool hasWords() const { return m_words > 0; }
    // The words' value axes: the left one, and a right one for words whose values lie so far
    // from the others' that one axis would flatten them. The axis of a word series: 0 or 1.
    int axes() const { return m_axes; }
    int axisOf(std::size_t series) const;
    double low(int axis = 0) const { return m_low[axis]; }
    double high(int axis = 0) const { return m_high[axis]; }
    // Where the n-th series' legend entry starts.
    QPointF legendAt(std::size_t series) const;

private:
    QSize m_size;
    QRectF m_plot;
    std::vector<QRectF> m_lanes;
    std::vector<int> m_axis;
    TimePoint m_from, m_to;
    double m_low[2] = {0, 0}, m_high[2] = {1, 1};
    std::size_t m_words = 0;
    int m_axes = 1;
};

// The colour of the n-th series.
QColor seriesColor(std::size_t n);

void paintTrend(QPainter &painter, const std::vector<Series> &series, const TrendLayout &layout);

// Whether a path names a picture writeTrend can write: .png or .svg, in either case.
bool isTrendFile(const std::string &path);
// Draws the picture into a PNG, or an SVG when the path ends in .svg, at the size the series
// need (sizeFor). False, with the reason, when the file cannot be written.
bool writeTrend(const std::string &path, const std::vector<Series> &series, QSize size,
                const PlotRange &range, std::string &why);

} // namespace orvane::record
