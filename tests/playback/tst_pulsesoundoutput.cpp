#include <QtTest>

class Tstpulsesoundoutput : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tstpulsesoundoutput)
#include "tst_pulsesoundoutput.moc"
