// SPDX-License-Identifier: GPL-3.0-or-later
// CompareJob: the comparison runs off the caller's thread and its result comes back on it; a
// replaced or cancelled comparison is never signalled; the job can go away at any moment.
#include "comparejob.h"
#include "speechtakes.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <mutex>

namespace {

const QString kSentence = QStringLiteral("Please repeat after me, the weather is fine today.");

PcmClip clip(const MonoPcm &pcm)
{
    PcmClip c;
    c.samples = pcm.samples;
    c.channels = 1;
    c.sampleRate = pcm.sampleRate;
    return c;
}

// Long enough for a comparison (about 50 ms, several times that under the sanitizers) to end and
// post its result; were it shorter, a row would test an earlier moment, never fail wrongly.
constexpr unsigned long kComparedMs = 3000;

} // namespace

class CompareJobTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void resultComesOnTheCallersThread();
    void onlyTheLatestIsSignalled_data();
    void onlyTheLatestIsSignalled();
    void cancelledIsNeverSignalled();
    void destroyedMidRun_data();
    void destroyedMidRun();

private:
    SpeechTakes m_takes;
    PcmClip m_line;  // a spoken sentence
    PcmClip m_other; // the same sentence in another voice, another length
};

void CompareJobTest::initTestCase()
{
    QString error;
    QVERIFY2(m_takes.isValid(&error), qPrintable(error));
    QVERIFY2(!m_takes.speak("line.wav", kSentence, "en", 50, 160, &error).isEmpty(),
             qPrintable(error));
    QVERIFY2(!m_takes.speak("other.wav", kSentence, "en+f3", 70, 130, &error).isEmpty(),
             qPrintable(error));
    const MonoPcm line = SpeechTakes::readWav(m_takes.path("line.wav"), &error);
    QVERIFY2(!line.samples.empty(), qPrintable(error));
    const MonoPcm other = SpeechTakes::readWav(m_takes.path("other.wav"), &error);
    QVERIFY2(!other.samples.empty(), qPrintable(error));
    m_line = clip(line);
    m_other = clip(other);
    QVERIFY(m_line.samples.size() != m_other.samples.size());
}

// The caller here is a thread of its own with an event loop, not the main thread, so a result
// emitted from the job's thread or the main thread's would both show.
void CompareJobTest::resultComesOnTheCallersThread()
{
    QThread caller;
    caller.start();
    // Written on the caller's thread, read here: under a lock of the C library's, which the
    // thread sanitizer sees (it does not see Qt's own hand-overs between these threads).
    std::mutex receivedMutex;
    QThread *receivedOn = nullptr;
    ComparedTake received;
    std::atomic<int> count{0};
    CompareJob *job = new CompareJob;
    job->moveToThread(&caller);
    connect(
        job, &CompareJob::compared, job,
        [&](const ComparedTake &result) {
            const std::lock_guard lock(receivedMutex);
            receivedOn = QThread::currentThread();
            received = result;
            count.fetch_add(1);
        },
        Qt::DirectConnection);
    const std::vector<double> stamps = {0.5, 1.2};
    // Everything the caller's thread needs travels by value, never as this stack's memory.
    QMetaObject::invokeMethod(job,
                              [job, line = m_line, stamps] { job->start(line, line, stamps); });
    QTRY_COMPARE_WITH_TIMEOUT(count.load(), 1, 60000);
    QMetaObject::invokeMethod(
        job, [job] { delete job; }, Qt::BlockingQueuedConnection);
    caller.quit();
    caller.wait();
    const std::lock_guard lock(receivedMutex);
    QCOMPARE(receivedOn, &caller);
    // What was compared comes back with what was found.
    QCOMPARE(received.take.samples.size(), m_line.samples.size());
    QCOMPARE(received.original.sampleRate, m_line.sampleRate);
    QCOMPARE(received.stampSeconds, stamps);
    QVERIFY(received.comparison.heard);
    QVERIFY2(received.comparison.pitchCorrelation >= 0.995,
             qPrintable(QString::number(received.comparison.pitchCorrelation)));
    QCOMPARE(received.comparison.voicedCoverage, 1.0);
    QCOMPARE(received.comparison.takeStampSeconds.size(), std::size_t(2));
}

void CompareJobTest::onlyTheLatestIsSignalled_data()
{
    QTest::addColumn<bool>("olderPosted");
    QTest::addRow("replaced before it began") << false;
    QTest::addRow("replaced with its result posted") << true;
}

void CompareJobTest::onlyTheLatestIsSignalled()
{
    QFETCH(bool, olderPosted);
    CompareJob job;
    QSignalSpy spy(&job, &CompareJob::compared);
    job.start(m_line, m_other);
    if (olderPosted)
        QThread::msleep(kComparedMs); // the result waits in this thread's queue
    job.start(m_line, m_line);
    QVERIFY(job.isRunning());
    // Comparisons run in order, so once the latest has come the older one has had its chance.
    QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), 60000);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<ComparedTake>().take.samples.size(), m_line.samples.size());
    QVERIFY(!job.isRunning());
}

void CompareJobTest::cancelledIsNeverSignalled()
{
    CompareJob job;
    QSignalSpy spy(&job, &CompareJob::compared);
    job.start(m_line, m_other);
    QThread::msleep(kComparedMs);
    job.cancel();
    QVERIFY(!job.isRunning());
    QTest::qWait(500);
    QCOMPARE(spy.count(), 0);
    // The job is still usable.
    job.start(m_line, m_other);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 60000);
}

// Run under ASan: neither a use after free nor a leak of the buffers or results under way.
void CompareJobTest::destroyedMidRun_data()
{
    QTest::addColumn<int>("starts");
    QTest::addColumn<unsigned long>("waitMs");
    QTest::addRow("at once") << 1 << 0ul;
    QTest::addRow("while comparing") << 1 << 20ul;
    QTest::addRow("with comparisons waiting") << 4 << 20ul;
    QTest::addRow("with its result posted") << 1 << kComparedMs;
}

void CompareJobTest::destroyedMidRun()
{
    QFETCH(int, starts);
    QFETCH(unsigned long, waitMs);
    int signalled = 0;
    {
        auto job = std::make_unique<CompareJob>();
        connect(job.get(), &CompareJob::compared, this, [&] { ++signalled; });
        for (int i = 0; i < starts; ++i)
            job->start(m_line, i % 2 ? m_line : m_other, {0.5});
        QThread::msleep(waitMs);
    }
    QTest::qWait(200);
    QCOMPARE(signalled, 0);
}

QTEST_GUILESS_MAIN(CompareJobTest)
#include "tst_comparejob.moc"
