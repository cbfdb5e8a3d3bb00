#include <QtTest>

class Tstmp3decoder : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tstmp3decoder)
#include "tst_mp3decoder.moc"
