// SPDX-License-Identifier: GPL-3.0-or-later
#include "compareview.h"

#include "pitchtracker.h"

#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Draws a compared take under its original on one time scale and sums up the figures in text.
// showTake turns each clip into a Lane, with mono samples, pitch contour and stamps, and hands
// both lanes and the alignment path to the CompareGraph, which keeps them until the next setTake
// or clear. Painting works from that stored data: paintEvent lays out the areas and sets m_plot,
// which xAt and paintLane then rely on for every horizontal position. The label texts also feed
// the accessible description, so it is rebuilt after they change.
constexpr double kSemitoneRange = 12;   // semitones from the median at a lane's edge
// In time this is a line every 0.25 s of the original.
constexpr int kAlignmentFrameStep = 25; // path frames (10 ms) between faint alignment lines
constexpr int kMargin = 4;              // pixels around the graph's parts

// Where a 10 ms analysis frame is drawn: its window's middle.
double frameSeconds(int frame)
{
    // Half of the 25 ms window is added to the frame's start, so frame 100 is drawn at 1.0125 s.
    return frame * AnalysisFrames::hopSeconds +
           0.5 * AnalysisFrames::windowSamples / AnalysisSignal::sampleRate;
}

// Blends two palette colours so that faint lines suit light and dark themes alike: a share of 1
// gives a, 0 gives b. Alpha is not carried over, and the result is opaque.
QColor mixed(const QColor &a, const QColor &b, double aShare)
{
    return QColor::fromRgbF(float(a.redF() * aShare + b.redF() * (1 - aShare)),
                            float(a.greenF() * aShare + b.greenF() * (1 - aShare)),
                            float(a.blueF() * aShare + b.blueF() * (1 - aShare)));
}

// One clip as drawn: mono samples scaled to its own peak (1), its rate, its pitch contour and
// its word stamps.
struct Lane
{
    QString name;
    std::vector<float> mono; // in [-1, 1]
    int sampleRate = 0;
    std::vector<float> semitones; // per 10 ms frame, NaN where unvoiced
    std::vector<double> stampSeconds;

    // Gives 0 for a lane without a valid rate or samples, which the painting code treats as a clip
    // of no length.
    double seconds() const { return sampleRate > 0 ? double(mono.size()) / sampleRate : 0; }
};

// Averages the channels and scales the result for display. Name, contour and stamps are set before
// the early return, so a clip without samples still gives a usable lane with an empty waveform.
Lane laneOf(const QString &name, const PcmClip &clip, std::vector<float> semitones,
            std::vector<double> stampSeconds)
{
    Lane lane;
    lane.name = name;
    lane.sampleRate = clip.sampleRate;
    lane.semitones = std::move(semitones);
    lane.stampSeconds = std::move(stampSeconds);
    const std::size_t frames = clip.frameCount();
    if (clip.sampleRate <= 0 || frames == 0)
        return lane;
    lane.mono.resize(frames);
    float peak = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < clip.channels; ++c)
            sum += clip.samples[f * std::size_t(clip.channels) + std::size_t(c)];
        // Dividing by 32768 and the channel count maps 16-bit samples into [-1, 1]: a stereo frame
        // of 16384 and 0 gives 0.25.
        lane.mono[f] = sum / (32768.0f * float(clip.channels));
        peak = std::max(peak, std::abs(lane.mono[f]));
    }
    // Scaling to the clip's own peak lets a quiet recording fill its lane, so heights cannot be
    // compared between lanes. A silent clip has peak 0 and must skip the division.
    if (peak > 0)
        for (float &s : lane.mono)
            s /= peak;
    return lane;
}

} // namespace

// The two lanes, the alignment lines between them and the time axis below.
class CompareGraph : public QWidget
{
public:
    explicit CompareGraph(QWidget *parent) : QWidget(parent)
    {
        setMinimumHeight(200);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

    QSize sizeHint() const override { return {640, 280}; }

    // Takes over the data by value, so the graph does not depend on the caller's comparison
    // staying alive. update() only schedules a repaint, which runs later from the event loop.
    void setTake(Lane original, Lane take, std::vector<std::pair<int, int>> path)
    {
        m_original = std::move(original);
        m_take = std::move(take);
        m_path = std::move(path);
        m_shown = true;
        update();
    }

    void clear()
    {
        m_original = {};
        m_take = {};
        m_path.clear();
        // With this flag off, paintEvent stops after the background, so an emptied graph shows no
        // axis or legend.
        m_shown = false;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    void paintLane(QPainter &p, const QRect &rect, const Lane &lane, double secondsSpan) const;
    // Maps a time to a pixel position, with times outside the span pinned to the plot's edges.
    // With left at 5, a width of 600 and a span of 3 s, 1.5 s falls at 305. It needs m_plot from
    // the current paintEvent and a secondsSpan above 0.
    double xAt(double seconds, double secondsSpan) const
    {
        return m_plot.left() + std::clamp(seconds / secondsSpan, 0.0, 1.0) * m_plot.width();
    }

    Lane m_original;
    Lane m_take;
    std::vector<std::pair<int, int>> m_path; // (original frame, take frame), 10 ms frames
    bool m_shown = false;
    QRect m_plot; // set by paintEvent: the lanes' horizontal extent
};

void CompareGraph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette &pal = palette();
    // The background is filled before the check below, so clearing the view also wipes what was
    // drawn earlier.
    p.fillRect(rect(), pal.color(QPalette::Window));
    if (!m_shown)
        return;
    const QFontMetrics fm(font());
    const int axisHeight = fm.height() + 6;
    const int legendHeight = fm.height() + 6;
    const int gap = std::max(24, fm.height());
    const QRect area = rect().adjusted(kMargin, kMargin, -kMargin, -kMargin);
    // Axis, legend and gap take their height first and the lanes share the rest. At a widget
    // height of 280 and a font height of 16 that is (272 - 22 - 22 - 24) / 2 = 102 pixels per
    // lane. The minimum of 20 keeps the lanes from collapsing in a very low window.
    const int laneHeight = std::max(20, (area.height() - axisHeight - legendHeight - gap) / 2);
    // Room at the right for the last time label to stand centred on its tick.
    const int labelRoom =
        fm.horizontalAdvance(CompareView::tr("%1 s").arg(QLocale().toString(88))) / 2;
    // This must be set before the first xAt or paintLane call, as both read it.
    m_plot = QRect(area.left() + 1, area.top(), area.width() - 2 - labelRoom, area.height());
    const QRect originalRect(area.left(), area.top(), area.width(), laneHeight);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 to reach the first row
    // below it.
    const QRect takeRect(area.left(), originalRect.bottom() + 1 + gap, area.width(), laneHeight);
    // Both lanes share the longer clip's span, so equal times stand above each other and the
    // shorter clip ends early. The 0.001 keeps the span usable as a divisor when both clips are
    // empty.
    const double secondsSpan = std::max({m_original.seconds(), m_take.seconds(), 0.001});

    // Alignment lines in the gap: faint ones along the path, strong ones at the word stamps.
    p.setRenderHint(QPainter::Antialiasing);
    const double gapTop = originalRect.bottom() + 1;
    const double gapBottom = takeRect.top();
    p.setPen(QPen(mixed(pal.color(QPalette::WindowText), pal.color(QPalette::Window), 0.35), 1));
    for (std::size_t i = 0; i < m_path.size(); ++i) {
        const auto [o, t] = m_path[i];
        // When the path pairs one original frame with several take frames, just the first pair
        // gets a line. Frame 50 paired with 60, 61 and 62 is joined to 60, which avoids a fan of
        // lines from one point.
        if (o % kAlignmentFrameStep != 0 || (i > 0 && m_path[i - 1].first == o))
            continue;
        p.drawLine(QPointF(xAt(frameSeconds(o), secondsSpan), gapTop),
                   QPointF(xAt(frameSeconds(t), secondsSpan), gapBottom));
    }
    QPen stampPen(pal.color(QPalette::Link), 1.5);
    p.setPen(stampPen);
    // Stamps are matched by index. A take that was not heard comes with an empty list, so the
    // minimum is 0 and no strong lines are drawn.
    const std::size_t stampCount =
        std::min(m_original.stampSeconds.size(), m_take.stampSeconds.size());
    for (std::size_t i = 0; i < stampCount; ++i)
        p.drawLine(QPointF(xAt(m_original.stampSeconds[i], secondsSpan), gapTop),
                   QPointF(xAt(m_take.stampSeconds[i], secondsSpan), gapBottom));

    paintLane(p, originalRect, m_original, secondsSpan);
    paintLane(p, takeRect, m_take, secondsSpan);

    // The time axis under the take: a tick a second (half a second for short lines).
    const double step = secondsSpan < 2 ? 0.5 : 1;
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(pal.color(QPalette::WindowText));
    const int tickTop = takeRect.bottom() + 1;
    // The small allowance keeps the last tick when the span falls a hair short of a whole step
    // through rounding.
    for (double s = 0; s <= secondsSpan + 1e-9; s += step) {
        const int x = int(std::lround(xAt(s, secondsSpan)));
        p.drawLine(x, tickTop, x, tickTop + 3);
        const QString label = CompareView::tr("%1 s").arg(QLocale().toString(s, 'g', 3));
        const int width = fm.horizontalAdvance(label);
        // Labels are centred on their tick but pushed inwards at the ends: the one at 0 s would
        // otherwise start left of the area.
        const int left = std::clamp(x - width / 2, area.left(), area.right() - width);
        p.drawText(QRect(left, tickTop + 3, width, fm.height()), Qt::AlignCenter, label);
    }

    // The legend: what each kind of line is.
    const QPen legendPens[] = {
        QPen(pal.color(QPalette::Highlight), 2.5, Qt::SolidLine, Qt::RoundCap),
        QPen(pal.color(QPalette::Link), 1.5, Qt::DashLine),
        QPen(mixed(pal.color(QPalette::WindowText), pal.color(QPalette::Window), 0.35), 1),
    };
    // The order must match legendPens, since the drawing loop uses one index for both.
    QString legendTexts[] = {
        CompareView::tr("pitch, semitones from the voice's median (12 at the edges)"),
        CompareView::tr("word stamps"),
        CompareView::tr("moments aligned"),
    };
    // In a narrow window the long first text gives way (elided), so that every kind of line
    // keeps its name.
    const auto itemWidth = [&](const QString &text) {
        // The 26 pixels hold the sample line, drawn from 2 to 20, and a space before the text; two
        // average characters separate the items. The drawing loop advances by the same sum, so a
        // change here has to be made there too.
        return 26 + fm.horizontalAdvance(text) + 2 * fm.averageCharWidth();
    };
    const int othersWidth = itemWidth(legendTexts[1]) + itemWidth(legendTexts[2]);
    // The first text gets what the other two items leave, less its own sample line and spacing. If
    // nothing is left, the width passed is 0, not negative.
    legendTexts[0] =
        fm.elidedText(legendTexts[0], Qt::ElideRight,
                      std::max(0, area.width() - othersWidth - 26 - 2 * fm.averageCharWidth()));
    const int legendTop = tickTop + axisHeight;
    const int legendMiddle = legendTop + legendHeight / 2;
    int x = area.left();
    for (int i = 0; i < 3; ++i) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(legendPens[i]);
        p.drawLine(QPointF(x + 2, legendMiddle), QPointF(x + 20, legendMiddle));
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(pal.color(QPalette::WindowText));
        const int width = fm.horizontalAdvance(legendTexts[i]);
        p.drawText(QRect(x + 26, legendTop, width, legendHeight), Qt::AlignVCenter, legendTexts[i]);
        x += 26 + width + 2 * fm.averageCharWidth();
    }
}

// Paints from back to front: background, median line, waveform, stamps, contour, name and frame.
// The vertical place comes from rect, while horizontal positions come from m_plot, which is
// slightly narrower.
void CompareGraph::paintLane(QPainter &p, const QRect &rect, const Lane &lane,
                             double secondsSpan) const
{
    const QPalette &pal = palette();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(rect, pal.color(QPalette::Base));
    const double middle = rect.top() + rect.height() / 2.0;
    // Two pixels are held back at top and bottom so that full-scale values stay off the lane's
    // border.
    const double halfHeight = rect.height() / 2.0 - 2;
    // The median line (0 semitones, also the waveform's zero).
    p.setPen(
        QPen(mixed(pal.color(QPalette::Text), pal.color(QPalette::Base), 0.25), 1, Qt::DotLine));
    p.drawLine(QPointF(m_plot.left(), middle), QPointF(m_plot.right(), middle));

    // The waveform: per pixel column, the min/max of its samples.
    if (!lane.mono.empty()) {
        const QColor wave = mixed(pal.color(QPalette::Text), pal.color(QPalette::Base), 0.3);
        // The scale comes from the shared span, not from this clip's length. At 48000 Hz, 3 s over
        // 600 pixels make 240 samples per column, so a clip of 1.5 s fills 300 columns.
        const double framesPerPixel = secondsSpan * lane.sampleRate / m_plot.width();
        const int columns = int(std::ceil(lane.mono.size() / framesPerPixel));
        for (int column = 0; column < std::min(columns, m_plot.width()); ++column) {
            const std::size_t first =
                std::min(lane.mono.size() - 1, std::size_t(column * framesPerPixel));
            // The range always holds at least one sample, even when a column covers less than one,
            // so minmax_element never returns an end iterator to be dereferenced. first is at most
            // size - 1, which keeps the clamp's bounds in order.
            const std::size_t end =
                std::clamp(std::size_t((column + 1) * framesPerPixel), first + 1, lane.mono.size());
            const auto [low, high] = std::minmax_element(lane.mono.begin() + std::ptrdiff_t(first),
                                                         lane.mono.begin() + std::ptrdiff_t(end));
            // Pixel rows count downwards, so the highest sample gives the top edge. The minimum
            // height of 1 below keeps silence visible as a thin line.
            const int top = int(std::lround(middle - *high * halfHeight));
            const int bottom = int(std::lround(middle - *low * halfHeight));
            p.fillRect(m_plot.left() + column, top, 1, std::max(1, bottom - top + 1), wave);
        }
    }

    // Word stamps.
    p.setPen(QPen(pal.color(QPalette::Link), 1, Qt::DashLine));
    // Stamps mapped into the take can fall before its start or past its end. They are skipped, as
    // xAt would pin them to the edge and show them at a wrong time.
    for (const double s : lane.stampSeconds)
        if (s >= 0 && s <= lane.seconds()) {
            const int x = int(std::lround(xAt(s, secondsSpan)));
            p.drawLine(x, rect.top(), x, rect.bottom());
        }

    // The pitch contour, broken where unvoiced.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(pal.color(QPalette::Highlight), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath contour;
    bool drawing = false;
    // The first voiced frame after a gap starts a new subpath with moveTo, so no line bridges
    // unvoiced stretches.
    for (std::size_t k = 0; k < lane.semitones.size(); ++k) {
        const float st = lane.semitones[k];
        if (std::isnan(st)) {
            drawing = false;
            continue;
        }
        // Positive semitones go up. With a half height of 49 pixels, 6 semitones lie 24.5 above
        // the median line, and anything beyond 12 stays at the edge.
        const QPointF point(xAt(frameSeconds(int(k)), secondsSpan),
                            middle - std::clamp(double(st), -kSemitoneRange, kSemitoneRange) /
                                         kSemitoneRange * halfHeight);
        if (drawing)
            contour.lineTo(point);
        else
            contour.moveTo(point);
        drawing = true;
    }
    // save and restore confine the clip to the contour; without them it would also cut off the
    // lane painted next.
    p.save();
    p.setClipRect(rect); // the pen's width never reaches past the lane
    p.drawPath(contour);
    p.restore();

    // The lane's name, on the lane's own background so the drawing under it does not hide it.
    p.setRenderHint(QPainter::Antialiasing, false);
    const QFontMetrics fm(font());
    const QRect label(rect.left() + 1, rect.top() + 1, fm.horizontalAdvance(lane.name) + 8,
                      fm.height() + 2);
    QColor backing = pal.color(QPalette::Base);
    backing.setAlphaF(0.8f);
    p.fillRect(label, backing);
    p.setPen(pal.color(QPalette::Text));
    p.drawText(label, Qt::AlignCenter, lane.name);
    p.setPen(pal.color(QPalette::Mid));
    // A one-pixel outline from drawRect reaches one pixel beyond the rectangle's width and height,
    // so both are reduced by 1 to keep the border inside the lane.
    p.drawRect(rect.adjusted(0, 0, -1, -1));
}

// The graph and labels are children of this widget, which deletes them. Stretch 1 gives spare
// height to the graph, and the warning takes no room in the layout while hidden.
CompareView::CompareView(QWidget *parent)
    : QWidget(parent), m_graph(new CompareGraph(this)), m_warning(new QLabel(this)),
      m_figures(new QLabel(this))
{
    m_graph->setAccessibleName(tr("The original line and your take"));
    for (QLabel *label : {m_warning, m_figures}) {
        label->setWordWrap(true);
        // Plain text keeps Qt from guessing that a string is rich text and interpreting markup in
        // it.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setContentsMargins(kMargin, 0, kMargin, 0);
    }
    QFont bold = m_warning->font();
    bold.setBold(true);
    m_warning->setFont(bold);
    m_warning->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, kMargin);
    layout->setSpacing(2);
    layout->addWidget(m_graph, 1);
    layout->addWidget(m_warning);
    layout->addWidget(m_figures);
}

// Replaces whatever was shown before. The lanes get copies of the contours and stamps, so the take
// passed in is left unchanged.
void CompareView::showTake(const ComparedTake &take)
{
    const TakeComparison &c = take.comparison;
    m_graph->setTake(laneOf(tr("Original"), take.original, c.originalSemitones, take.stampSeconds),
                     // A silent take has no place for the stamps to map to.
                     laneOf(tr("Your take"), take.take, c.takeSemitones,
                            c.heard ? c.takeStampSeconds : std::vector<double>()),
                     c.path);
    const QLocale locale;
    if (!c.heard) {
        m_figures->setText(TakeComparer::nothingHeard());
    } else {
        // The texts go into one arg call, which fills all the places in a single pass. Ratios are
        // shown as whole percentages: a lengthRatio of 1.104 reads 110%.
        m_figures->setText(
            tr("Your take %1 s, the original %2 s (%3%); pitch contour correlation %4; "
               "covers %5% of the original's voiced time.")
                .arg(locale.toString(c.takeSeconds, 'f', 1),
                     locale.toString(c.originalSeconds, 'f', 1),
                     locale.toString(std::lround(c.lengthRatio * 100)),
                     locale.toString(c.pitchCorrelation, 'f', 2),
                     locale.toString(std::lround(c.voicedCoverage * 100))));
    }
    // The text is emptied as well as hidden when there is no echo, because warningText and the
    // accessible description read the label whether or not it is visible.
    m_warning->setText(c.echo.echo ? EchoDetector::warning() : QString());
    m_warning->setVisible(c.echo.echo);
    updateDescription();
}

void CompareView::clear()
{
    m_graph->clear();
    m_warning->clear();
    m_warning->hide();
    m_figures->clear();
    updateDescription();
}

QString CompareView::figuresText() const
{
    return m_figures->text();
}

QString CompareView::warningText() const
{
    return m_warning->text();
}

// Joins the warning, if there is one, and the figures with a space and sets the result on both the
// view and its graph. It reads the labels, so it has to run after they are set; with both empty,
// the description becomes empty too.
void CompareView::updateDescription()
{
    QStringList parts;
    for (const QString &text : {warningText(), figuresText()})
        if (!text.isEmpty())
            parts << text;
    const QString description = parts.join(u' ');
    setAccessibleDescription(description);
    m_graph->setAccessibleDescription(description);
}
