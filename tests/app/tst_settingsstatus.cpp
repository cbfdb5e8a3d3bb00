// SPDX-License-Identifier: GPL-3.0-or-later
// A settings file the window cannot write: the status label says so once, the first time a
// practice setting is changed, and not again at every change; the settings still take effect.
// The process gives up root's file access override first, so the locked file means something.
#include "practicestore.h"
#include "privileges.h"
#include "unit1.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

class TstSettingsStatus : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void anUnwritableFileIsSaidOnceInTheStatus();

private:
    QTemporaryDir m_dir;
};

void TstSettingsStatus::initTestCase()
{
    QVERIFY(dropFileAccessOverride());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
}

void TstSettingsStatus::anUnwritableFileIsSaidOnceInTheStatus()
{
    const QString file = m_dir.filePath("lineplay/lineplay.conf");
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    {
        QFile settings(file);
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[practice]\nplaysPerLine=2\n");
    }
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner));
    TForm1 form;
    QCOMPARE(form.PlaysBox->value(), 2);
    QCOMPARE(form.Label3->text(), QString());
    form.PlaysBox->setValue(3);
    const QString expected = QString("The practice settings cannot be saved in %1; they last "
                                     "until lineplay closes.")
                                 .arg(file);
    QCOMPARE(form.Label3->text(), expected);
    QCOMPARE(form.Label3->toolTip(), expected); // the narrow label has it whole
    QCOMPARE(form.session()->settings().playsPerLine, 3);
    // Said once: the next changes keep the label as it is now.
    form.Label3->clear();
    form.PlaysBox->setValue(4);
    form.PlaysBox->setValue(5);
    QCOMPARE(form.Label3->text(), QString());
    QCOMPARE(form.session()->settings().playsPerLine, 5);
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
}

QTEST_MAIN(TstSettingsStatus)
#include "tst_settingsstatus.moc"
