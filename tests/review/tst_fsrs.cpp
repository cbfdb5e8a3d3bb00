// SPDX-License-Identifier: GPL-3.0-or-later
#include "fsrs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>

// The scheduler against review histories that the reference implementation (ts-fsrs) scheduled:
// each history is replayed from a new card, every step fed the C++ scheduler's own previous
// card, so an error anywhere carries through to the end of its history.
class TstFsrs : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the tests and skips them all when a check in it fails, so the
    // other functions can rely on m_vectors being loaded and its parameters being the expected
    // ones.
    void initTestCase();
    void matchesReference_data();
    void matchesReference();
    void cleanupTestCase();
    void elapsedDaysCountCalendarDays_data();
    void elapsedDaysCountCalendarDays();

private:
    // The whole reference file as parsed by initTestCase(). matchesReference_data() cuts it into
    // one row for each history, and cleanupTestCase() takes the version from it.
    QJsonObject m_vectors;
    // Largest difference seen in stability or difficulty over all histories. Qt Test keeps one
    // object for every row, so this and the counter below add up across rows.
    double m_maxDeviation = 0;
    int m_reviewsChecked = 0;
};

// Maps the state names in the vectors to the scheduler's enum. A name it does not know becomes
// New, so an unexpected spelling shows up as a state mismatch in matchesReference() and not as an
// error here.
static FsrsState stateFromName(const QString &name)
{
    if (name == QLatin1String("Learning"))
        return FsrsState::Learning;
    if (name == QLatin1String("Review"))
        return FsrsState::Review;
    if (name == QLatin1String("Relearning"))
        return FsrsState::Relearning;
    return FsrsState::New;
}

void TstFsrs::initTestCase()
{
    // The macro has to expand to a string literal, since QStringLiteral builds its data at compile
    // time.
    QFile file(QStringLiteral(LINEPLAY_FSRS_VECTORS));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // False both for text that does not parse and for valid JSON with something other than an
    // object at the top; in the second case the message holds no parse error.
    QVERIFY2(doc.isObject(), qPrintable(parseError.errorString()));
    m_vectors = doc.object();

    // The vectors must come from FSRS-6 at the parameters this scheduler has built in.
    const QJsonObject parameters = m_vectors.value(QLatin1String("parameters")).toObject();
    const QJsonArray w = parameters.value(QLatin1String("w")).toArray();
    // QCOMPARE treats doubles as equal within a relative difference of about one in 10^12, so the
    // decimals here and in the file need not give the same last bit.
    const double defaults[21] = {0.212,  1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194,
                                 0.001,  1.8722, 0.1666, 0.796,  1.4835, 0.0614, 0.2629,
                                 1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542};
    // The length goes first because the loop reads just 21 entries and would not notice a longer
    // array.
    QCOMPARE(w.size(), 21);
    for (int i = 0; i < 21; ++i)
        QCOMPARE(w.at(i).toDouble(), defaults[i]);
    QCOMPARE(parameters.value(QLatin1String("requestRetention")).toDouble(), 0.9);
    QCOMPARE(parameters.value(QLatin1String("enableFuzz")).toBool(), false);
    QCOMPARE(parameters.value(QLatin1String("enableShortTerm")).toBool(), true);
    QCOMPARE(parameters.value(QLatin1String("learningSteps")).toArray(),
             QJsonArray({QStringLiteral("1m"), QStringLiteral("10m")}));
    QCOMPARE(parameters.value(QLatin1String("relearningSteps")).toArray(),
             QJsonArray({QStringLiteral("10m")}));
    // A cut-down or empty list of histories would let the test pass having compared almost
    // nothing.
    QVERIFY(m_vectors.value(QLatin1String("histories")).toArray().size() >= 50);
}

void TstFsrs::matchesReference_data()
{
    QTest::addColumn<QJsonObject>("history");
    const QJsonArray histories = m_vectors.value(QLatin1String("histories")).toArray();
    for (int i = 0; i < histories.size(); ++i) {
        const QJsonObject history = histories.at(i).toObject();
        // The index keeps row names apart when several histories have the same profile, and points
        // back to the entry in the file.
        QTest::addRow("%d-%s", i, qPrintable(history.value(QLatin1String("profile")).toString()))
            << history;
    }
}

void TstFsrs::matchesReference()
{
    QFETCH(QJsonObject, history);
    FsrsCard card;
    // JSON numbers are doubles. Millisecond times around 1.7e12 are far below 2^53, so the
    // conversion to qint64 is exact.
    card.dueMs = qint64(history.value(QLatin1String("createdMs")).toDouble());
    const QJsonArray reviews = history.value(QLatin1String("reviews")).toArray();
    QVERIFY(!reviews.isEmpty());
    for (int i = 0; i < reviews.size(); ++i) {
        const QJsonObject review = reviews.at(i).toObject();
        const qint64 nowMs = qint64(review.value(QLatin1String("nowMs")).toDouble());
        const int grade = review.value(QLatin1String("grade")).toInt();
        // A missing grade reads as 0 and stops here, before it is cast to an enum that has no such
        // value.
        QVERIFY(grade >= 1 && grade <= 4);
        // The card goes in and comes back out as the input of the next review. The expected values
        // are used for comparison alone and do not correct it on the way.
        card = fsrsNext(card, FsrsGrade(grade), nowMs);

        const QJsonObject after = review.value(QLatin1String("after")).toObject();
        const QByteArray where = QByteArray("review ") + QByteArray::number(i);
        const double stability = after.value(QLatin1String("stability")).toDouble();
        const double difficulty = after.value(QLatin1String("difficulty")).toDouble();
        const double deviation =
            std::max(std::abs(card.stability - stability), std::abs(card.difficulty - difficulty));
        // Recorded before the checks below, so a review that fails them still counts towards the
        // reported maximum.
        m_maxDeviation = std::max(m_maxDeviation, deviation);
        // Stability and difficulty come from floating-point formulas and get an absolute tolerance
        // of 1e-6; times, counts and state must match exactly. Seventeen significant digits are
        // enough to tell any two doubles apart in the message.
        QVERIFY2(std::abs(card.stability - stability) <= 1e-6,
                 where + ": stability " + QByteArray::number(card.stability, 'g', 17) +
                     " != " + QByteArray::number(stability, 'g', 17));
        QVERIFY2(std::abs(card.difficulty - difficulty) <= 1e-6,
                 where + ": difficulty " + QByteArray::number(card.difficulty, 'g', 17) +
                     " != " + QByteArray::number(difficulty, 'g', 17));
        QVERIFY2(card.state == stateFromName(after.value(QLatin1String("state")).toString()),
                 where + ": state");
        QVERIFY2(card.dueMs == qint64(after.value(QLatin1String("dueMs")).toDouble()),
                 where + ": due " + QByteArray::number(card.dueMs));
        QVERIFY2(card.lastReviewMs == qint64(after.value(QLatin1String("lastReviewMs")).toDouble()),
                 where + ": last review");
        QVERIFY2(card.elapsedDays == after.value(QLatin1String("elapsedDays")).toInt(),
                 where + ": elapsed days " + QByteArray::number(card.elapsedDays));
        QVERIFY2(card.scheduledDays == after.value(QLatin1String("scheduledDays")).toInt(),
                 where + ": scheduled days " + QByteArray::number(card.scheduledDays));
        QVERIFY2(card.reps == after.value(QLatin1String("reps")).toInt(), where + ": reps");
        QVERIFY2(card.lapses == after.value(QLatin1String("lapses")).toInt(), where + ": lapses");
        QVERIFY2(card.learningStep == after.value(QLatin1String("learningStep")).toInt(),
                 where + ": learning step");
        // Reached only when every check above passed, because a failing QVERIFY2 returns from the
        // function at once.
        ++m_reviewsChecked;
    }
}

void TstFsrs::cleanupTestCase()
{
    // Qt Test calls this after the last row, so the totals cover all histories. They show how
    // close to the tolerance the results came even when everything passes.
    qInfo("%d reviews checked against ts-fsrs %s; largest stability/difficulty deviation %.3g",
          m_reviewsChecked, qPrintable(m_vectors.value(QLatin1String("tsFsrsVersion")).toString()),
          m_maxDeviation);
}

void TstFsrs::elapsedDaysCountCalendarDays_data()
{
    QTest::addColumn<qint64>("secondReviewMs");
    QTest::addColumn<int>("elapsedDays");
    // The first review is at 2024-03-10 23:50 UTC (1710114600000 ms).
    QTest::newRow("ten minutes later, past midnight") << qint64(1710115200000) << 1;
    // Counting days from 1970, the first review falls on day 19792, ten minutes before midnight.
    // 23 hours later is 22:50 on day 19793, so the difference is 1 though no full 24 hours have
    // passed.
    QTest::newRow("23 hours later, next day") << qint64(1710197400000) << 1;
    QTest::newRow("five minutes later, same day") << qint64(1710114900000) << 0;
    // 25 hours later is 00:50 on day 19794: two midnights crossed, so 2, where dividing the span
    // by 24 hours would give 1.
    QTest::newRow("25 hours later, two days on") << qint64(1710204600000) << 2;
}

// Recall is computed from whole UTC calendar days, not from 24-hour spans.
void TstFsrs::elapsedDaysCountCalendarDays()
{
    QFETCH(qint64, secondReviewMs);
    QFETCH(int, elapsedDays);
    // Easy takes a new card straight to Review, which the next line confirms, so the second call
    // measures the days since a first review at a known moment.
    FsrsCard card = fsrsNext(FsrsCard(), FsrsGrade::Easy, 1710114600000);
    QCOMPARE(card.state, FsrsState::Review);
    card = fsrsNext(card, FsrsGrade::Good, secondReviewMs);
    QCOMPARE(card.elapsedDays, elapsedDays);
}

QTEST_GUILESS_MAIN(TstFsrs)
#include "tst_fsrs.moc"
