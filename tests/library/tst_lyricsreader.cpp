#include <QtTest>

class Tstlyricsreader : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tstlyricsreader)
#include "tst_lyricsreader.moc"
