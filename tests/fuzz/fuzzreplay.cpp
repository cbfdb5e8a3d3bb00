// SPDX-License-Identifier: GPL-3.0-or-later
// Runs every input of a fuzz target's kept corpus through the target, as an ordinary test of
// each build (plain, ASan + UBSan, TSan): an input that once crashed the code stays fixed.
// The target is linked in; the corpus folder is LINEPLAY_FUZZ_CORPUS.

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

class FuzzReplay : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void FuzzReplay::replay_data()
{
    QTest::addColumn<QString>("path");
    const QDir corpus(QStringLiteral(LINEPLAY_FUZZ_CORPUS));
    const QStringList names = corpus.entryList(QDir::Files, QDir::Name);
    // An empty or missing corpus would replay nothing and pass.
    if (names.isEmpty())
        QFAIL(qPrintable(QStringLiteral("No inputs in %1").arg(corpus.path())));
    for (const QString &name : names)
        QTest::newRow(qPrintable(name)) << corpus.filePath(name);
}

void FuzzReplay::replay()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QByteArray bytes = file.readAll();
    QCOMPARE(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                    std::size_t(bytes.size())),
             0);
}

QTEST_GUILESS_MAIN(FuzzReplay)
#include "fuzzreplay.moc"
