#include <QtTest>

class Tstunit1 : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tstunit1)
#include "tst_unit1.moc"
