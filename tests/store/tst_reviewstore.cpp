#include <QtTest>
class TestReviewStore : public QObject
{
    Q_OBJECT
};
QTEST_GUILESS_MAIN(TestReviewStore)
#include "tst_reviewstore.moc"
