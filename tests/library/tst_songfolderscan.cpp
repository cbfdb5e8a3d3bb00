#include <QtTest>

class Tstsongfolderscan : public QObject
{
    Q_OBJECT
private slots:
    void placeholder() {}
};

QTEST_GUILESS_MAIN(Tstsongfolderscan)
#include "tst_songfolderscan.moc"
