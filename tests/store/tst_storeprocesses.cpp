#include <QtTest>
class TestStoreProcesses : public QObject
{
    Q_OBJECT
};
QTEST_GUILESS_MAIN(TestStoreProcesses)
#include "tst_storeprocesses.moc"
