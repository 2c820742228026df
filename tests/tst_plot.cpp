#include "record/plot.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane;
using namespace std::chrono_literals;
using record::Series;
using record::TimePoint;

namespace {

const TimePoint kT0{std::chrono::seconds(1798099200)};

// D0 climbs by one a second with no value at 5 s; M0 is on from 3 s to 7 s, with no value at
// 8 s.
std::vector<Series> knownSeries()
{
    Series word{"D0", false, {}}, bit{"M0", true, {}};
    for (int i = 0; i <= 10; ++i) {
        const TimePoint t = kT0 + i * 1s;
        word.samples.emplace_back(t, i == 5 ? std::nullopt : std::optional<double>(i));
        bit.samples.emplace_back(t, i == 8 ? std::nullopt : std::optional<double>(i >= 3 && i < 7));
    }
    return {word, bit};
}

bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <
           60;
}

// Whether a pixel of the colour lies within r of the point.
bool colourAt(const QImage &image, QPointF at, QColor c, int r = 2)
{
    for (int dx = -r; dx <= r; ++dx)
        for (int dy = -r; dy <= r; ++dy) {
            const QPoint p = at.toPoint() + QPoint(dx, dy);
            if (image.rect().contains(p) && near(image.pixelColor(p), c))
                return true;
        }
    return false;
}

// Whether any pixel of the colour lies in the columns from x0 to x1 between y0 and y1.
bool colourIn(const QImage &image, double x0, double x1, double y0, double y1, QColor c)
{
    for (int x = static_cast<int>(std::ceil(x0)); x <= static_cast<int>(x1); ++x)
        for (int y = static_cast<int>(y0); y <= static_cast<int>(y1); ++y)
            if (near(image.pixelColor(x, y), c))
                return true;
    return false;
}

} // namespace

class TestPlot : public QObject {
    Q_OBJECT
private slots:
    void linesWhereValuesAreGapsWhereNot();
    void wordsFarApartGetTheRightAxis();
    void aLoneSampleIsSeen();
    void manyPointsAllShow();
    void files();
};

void TestPlot::linesWhereValuesAreGapsWhereNot()
{
    const auto series = knownSeries();
    const record::TrendLayout layout(series, QSize(900, 420));
    QImage image(layout.size(), QImage::Format_RGB32);
    {
        QPainter p(&image);
        record::paintTrend(p, series, layout);
    }
    if (!qEnvironmentVariableIsEmpty("ORVANE_PLOT_OUT"))
        image.save(qEnvironmentVariable("ORVANE_PLOT_OUT"));
    const QColor word = record::seriesColor(0), bit = record::seriesColor(1);
    QVERIFY(!near(word, bit));
    // The words' axis lies above the bit's lane, and a higher value is drawn higher.
    QVERIFY(layout.plotArea().bottom() <= layout.laneOf(1).top());
    QVERIFY(layout.y(0, 8) < layout.y(0, 2));
    QVERIFY(layout.laneOf(0).isEmpty());
    auto x = [&](double s) { return layout.x(kT0 + std::chrono::milliseconds(qRound(s * 1000))); };

    // The word's line between samples that have values.
    for (double s : {0.5, 1.5, 3.5, 6.5, 9.5})
        QVERIFY2(colourAt(image, QPointF(x(s), layout.y(0, s)), word),
                 qPrintable(QString::number(s)));
    // Nothing of it from the last value before the gap to the first after it.
    const QRectF area = layout.plotArea();
    QVERIFY(!colourIn(image, x(4.2), x(5.8), area.top(), area.bottom(), word));
    QVERIFY(colourIn(image, x(3.2), x(3.8), area.top(), area.bottom(), word));

    // The bit as steps: low, high from 3 s to 7 s, low again; nothing on either side of 8 s.
    const QRectF lane = layout.laneOf(1);
    QVERIFY(colourAt(image, QPointF(x(1.5), layout.y(1, 0)), bit));
    QVERIFY(!colourAt(image, QPointF(x(1.5), layout.y(1, 1)), bit));
    QVERIFY(colourAt(image, QPointF(x(5), layout.y(1, 1)), bit));
    QVERIFY(!colourAt(image, QPointF(x(5), layout.y(1, 0)), bit));
    // The rising edge at 3 s joins low and high.
    QVERIFY(colourAt(image, QPointF(x(3), (layout.y(1, 0) + layout.y(1, 1)) / 2), bit));
    QVERIFY(!colourIn(image, x(7.2), x(8.8), lane.top(), lane.bottom(), bit));
    QVERIFY(colourAt(image, QPointF(x(9.5), layout.y(1, 0)), bit));
    // Neither series strays into the other's place.
    QVERIFY(!colourIn(image, area.left(), area.right(), lane.top() + 2, lane.bottom() - 2, word));
    QVERIFY(!colourIn(image, area.left(), area.right(), area.top(), area.bottom() - 2, bit));
}

void TestPlot::wordsFarApartGetTheRightAxis()
{
    auto climbing = [](const char *name, double from, double step) {
        Series s{name, false, {}};
        for (int i = 0; i <= 10; ++i)
            s.samples.emplace_back(kT0 + i * 1s, from + i * step);
        return s;
    };
    // D0 climbs 0..10 and D1 0..8; D2 holds 1000 and D3 -300, far from them.
    const std::vector<Series> series{climbing("D0", 0, 1), climbing("D1", 0, 0.8),
                                     climbing("D2", 1000, 0), climbing("D3", -300, 0)};
    const record::TrendLayout layout(series, QSize(900, 420));
    QCOMPARE(layout.axes(), 2);
    QCOMPARE(layout.axisOf(0), 0);
    QCOMPARE(layout.axisOf(1), 0);
    QCOMPARE(layout.axisOf(2), 1);
    QCOMPARE(layout.axisOf(3), 1);
    // D0 keeps most of the height, and the right axis holds both of the others.
    const QRectF area = layout.plotArea();
    QVERIFY(layout.y(0, 0) - layout.y(0, 10) > 0.8 * area.height());
    QVERIFY(layout.y(2, 1000) >= area.top() && layout.y(3, -300) <= area.bottom());
    QVERIFY(layout.y(2, 1000) < layout.y(3, -300));
    QImage image(layout.size(), QImage::Format_RGB32);
    {
        QPainter p(&image);
        record::paintTrend(p, series, layout);
    }
    auto x = [&](double s) { return layout.x(kT0 + std::chrono::milliseconds(qRound(s * 1000))); };
    QVERIFY(colourAt(image, QPointF(x(5), layout.y(0, 5)), record::seriesColor(0)));
    QVERIFY(colourAt(image, QPointF(x(5), layout.y(2, 1000)), record::seriesColor(2)));
    // Words of like spans share the one axis.
    const record::TrendLayout one({climbing("D0", 0, 1), climbing("D1", 3, 0.5)}, QSize(900, 420));
    QCOMPARE(one.axes(), 1);
}

void TestPlot::aLoneSampleIsSeen()
{
    // One cycle's samples, and a word whose only value stands between two gaps.
    const std::vector<Series> series{
        {"D0", false, {{kT0, 5.0}}},
        {"M0", true, {{kT0, 1.0}}},
        {"D1", false, {{kT0 - 2s, std::nullopt}, {kT0, 9.0}, {kT0 + 2s, std::nullopt}}}};
    const record::TrendLayout layout(series, QSize(900, 420));
    QImage image(layout.size(), QImage::Format_RGB32);
    {
        QPainter p(&image);
        record::paintTrend(p, series, layout);
    }
    const QRectF area = layout.plotArea();
    // The moment lies well inside the time axis, not on its edge.
    QVERIFY(layout.x(kT0) > area.left() + area.width() / 4);
    QVERIFY(layout.x(kT0) < area.right() - area.width() / 4);
    // Each value is a mark wider than a line's end, in the series' colour.
    for (std::size_t i : {0, 1, 2}) {
        const double v = i == 0 ? 5 : i == 1 ? 1 : 9;
        const QPointF at(layout.x(kT0), layout.y(i, v));
        QVERIFY2(colourAt(image, at + QPointF(-2, 0), record::seriesColor(i), 0) &&
                     colourAt(image, at + QPointF(2, 0), record::seriesColor(i), 0) &&
                     colourAt(image, at + QPointF(0, 2), record::seriesColor(i), 0),
                 qPrintable(QString::number(i)));
    }
}

void TestPlot::manyPointsAllShow()
{
    std::vector<Series> series;
    for (int i = 0; i < 64; ++i)
        series.push_back({"D" + std::to_string(i), false, {{kT0, i}, {kT0 + 10s, 64 - i}}});
    for (int i = 0; i < 32; ++i)
        series.push_back({"M" + std::to_string(i), true, {{kT0, i % 2}, {kT0 + 10s, 1 - i % 2}}});
    const QSize size = record::TrendLayout::sizeFor(series, QSize(1200, 600));
    QCOMPARE(size.width(), 1200);
    QVERIFY(size.height() > 600);
    const record::TrendLayout layout(series, size);
    // The legend ends above the words, which keep a useful height.
    const QPointF lastEntry = layout.legendAt(series.size() - 1);
    QVERIFY(lastEntry.x() + 150 <= size.width());
    QVERIFY(lastEntry.y() + 16 <= layout.plotArea().top());
    QVERIFY(layout.plotArea().height() >= 150);
    // Every lane lies inside the picture below the one before, and the time axis below them all.
    double below = layout.plotArea().bottom();
    for (std::size_t i = 64; i < series.size(); ++i) {
        const QRectF lane = layout.laneOf(i);
        QVERIFY2(lane.top() >= below && lane.height() >= 20, qPrintable(QString::number(i)));
        below = lane.bottom();
    }
    QVERIFY2(below + 40 <= size.height(), qPrintable(QString::number(below)));
    // A few points keep the size asked for.
    QCOMPARE(record::TrendLayout::sizeFor(knownSeries(), QSize(1200, 600)), QSize(1200, 600));
}

void TestPlot::files()
{
    QTemporaryDir dir;
    std::string why;
    const auto series = knownSeries();
    const QString png = dir.filePath("trend.png"), svg = dir.filePath("trend.svg");
    QVERIFY2(record::writeTrend(png.toStdString(), series, QSize(800, 400), {}, why), why.c_str());
    QImage read(png);
    QCOMPARE(read.size(), QSize(800, 400));
    QVERIFY2(record::writeTrend(svg.toStdString(), series, QSize(800, 400), {}, why), why.c_str());
    QFile f(svg);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    QVERIFY(text.contains("<svg"));
    QVERIFY(text.contains("D0"));
    QVERIFY(!record::writeTrend(dir.filePath("none/trend.png").toStdString(), series,
                                QSize(800, 400), {}, why));
    QVERIFY2(QString::fromStdString(why).contains("cannot write"), why.c_str());
}

QTEST_MAIN(TestPlot)
#include "tst_plot.moc"
