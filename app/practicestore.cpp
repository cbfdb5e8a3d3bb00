// SPDX-License-Identifier: GPL-3.0-or-later
#include "practicestore.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSettings>

#include <cmath>
#include <optional>

namespace {

// Loads and saves the practice choices through a QSettings object opened anew for each call.
// Loading takes each key as text, falls back key by key when the text does not fit, then clamps
// the settings as a whole and rounds the speed; saving writes the full set, syncs and turns a bad
// status into a sentence. Both directions share these key names and the words for the modes, so a
// change to one must be made for both and leaves values already saved under the old spelling
// unread. PracticeStore adds the only state kept between calls: whether a failure has been
// reported.
const char *const kPlaysPerLine = "practice/playsPerLine";
const char *const kPauseMode = "practice/pauseMode"; // "factor" or "seconds"
const char *const kPauseFactor = "practice/pauseFactor";
const char *const kPauseSeconds = "practice/pauseSeconds";
const char *const kPlayOn = "practice/playOn";
const char *const kSpeed = "practice/speed";
const char *const kSnapToPauses = "practice/snapToPauses";
const char *const kBlind = "practice/blind";
const char *const kRecordMe = "practice/recordMe";
const char *const kHearIt = "practice/hearIt"; // "nothing", "take" or "both"
const char *const kDictation = "practice/dictation";
const char *const kDictationHint = "practice/dictationHint";

// The speed box steps by 0.05; a speed is kept as a whole number of steps.
constexpr double kSpeedStepsPerUnit = 20.0;

// Rounds to the nearest step: 0.77 * 20 = 15.4 gives 15 steps, so 0.75, while 0.78 gives 16 steps,
// so 0.8. Multiplying the steps by 0.05 instead would leave residue such as 0.15000000000000002
// for 3 steps.
double onSpeedGrid(double speed)
{
    // k / 20 is the double nearest the decimal k/20, so it prints as that decimal.
    return std::round(speed * kSpeedStepsPerUnit) / kSpeedStepsPerUnit;
}

// The text of key, or nothing when the key is missing or holds a list or another type.
std::optional<QString> textOf(const QSettings &store, const char *key)
{
    const QVariant value = store.value(QLatin1String(key));
    // In an INI file QSettings splits an unquoted comma into a list, so a hand-typed 0,75 arrives
    // as a QStringList. canConvert() accepts that type too, hence the separate test.
    if (!value.isValid() || !value.canConvert<QString>() ||
        value.typeId() == QMetaType::QStringList)
        return std::nullopt;
    return value.toString().trimmed();
}

// QSettings writes a bool as "true" or "false"; "1" and "0" are the other spelling a hand
// edit uses. Anything else is not a switch position.
bool boolOr(const QSettings &store, const char *key, bool fallback)
{
    const std::optional<QString> text = textOf(store, key);
    if (!text)
        return fallback;
    // The comparison is exact and case-sensitive: "True" or "yes" ends at the fallback.
    if (*text == QLatin1String("true") || *text == QLatin1String("1"))
        return true;
    if (*text == QLatin1String("false") || *text == QLatin1String("0"))
        return false;
    return fallback;
}

int intOr(const QSettings &store, const char *key, int fallback)
{
    const std::optional<QString> text = textOf(store, key);
    bool ok = false;
    // toInt() wants the whole text to be an int, so "3.5" or "3x" gives the fallback. A
    // well-formed 50 passes here whatever the setting's range; the clamp in loadPracticeChoices()
    // deals with it. With no text, ok stays false, so one test covers both cases.
    const int value = text ? text->toInt(&ok) : 0;
    return ok ? value : fallback;
}

// A number in the C locale's spelling; NaN and the infinities are not settings.
double doubleOr(const QSettings &store, const char *key, double fallback)
{
    const std::optional<QString> text = textOf(store, key);
    bool ok = false;
    const double value = text ? text->toDouble(&ok) : 0.0;
    return ok && std::isfinite(value) ? value : fallback;
}

} // namespace

std::unique_ptr<QSettings> openUserSettings()
{
    // Naming both organisation and application keeps the place independent of what
    // QCoreApplication is set to. For a key the user's file lacks, QSettings also looks in its
    // organisation-wide and system-wide fallbacks; writes go to the user's file only.
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("lineplay"), QStringLiteral("lineplay"));
}

PracticeChoices loadPracticeChoices()
{
    const auto store = openUserSettings();
    const PracticeSettings defaults;
    PracticeChoices choices;
    PracticeSettings &s = choices.settings;
    s.playsPerLine = intOr(*store, kPlaysPerLine, defaults.playsPerLine);
    // An empty optional equals no string, so a missing key and an unknown word both read as
    // Factor, without consulting defaults.pauseMode. hearIt below works the same way, with Nothing
    // as its last case.
    s.pauseMode = textOf(*store, kPauseMode) == QLatin1String("seconds")
                      ? PracticeSettings::PauseMode::Seconds
                      : PracticeSettings::PauseMode::Factor;
    s.pauseFactor = doubleOr(*store, kPauseFactor, defaults.pauseFactor);
    s.pauseSeconds = doubleOr(*store, kPauseSeconds, defaults.pauseSeconds);
    s.playOn = boolOr(*store, kPlayOn, defaults.playOn);
    s.speed = doubleOr(*store, kSpeed, defaults.speed);
    s.snapToPauses = boolOr(*store, kSnapToPauses, defaults.snapToPauses);
    s.recordMe = boolOr(*store, kRecordMe, defaults.recordMe);
    const std::optional<QString> hearIt = textOf(*store, kHearIt);
    s.hearIt = hearIt == QLatin1String("take")   ? PracticeSettings::HearIt::Take
               : hearIt == QLatin1String("both") ? PracticeSettings::HearIt::OriginalThenTake
                                                 : PracticeSettings::HearIt::Nothing;
    // The helpers above check only that a value parses; ranges are applied here, once, and s
    // refers into choices, so the result lands there directly. A stored speed of 9 is first cut to
    // 1.5, then rounded as 30 steps, which is 1.5 again.
    s = clampedPracticeSettings(s);
    s.speed = onSpeedGrid(s.speed); // the range's ends are on the grid
    choices.blind = boolOr(*store, kBlind, false);
    choices.dictation = boolOr(*store, kDictation, false);
    choices.dictationHint = boolOr(*store, kDictationHint, false);
    return choices;
}

// Writes every key at each call, changed or not. Apart from the speed, values go out as given,
// without clamping.
QString savePracticeChoices(const PracticeChoices &choices)
{
    const auto store = openUserSettings();
    const PracticeSettings &s = choices.settings;
    store->setValue(kPlaysPerLine, s.playsPerLine);
    store->setValue(kPauseMode, s.pauseMode == PracticeSettings::PauseMode::Seconds
                                    ? QStringLiteral("seconds")
                                    : QStringLiteral("factor"));
    store->setValue(kPauseFactor, s.pauseFactor);
    store->setValue(kPauseSeconds, s.pauseSeconds);
    store->setValue(kPlayOn, s.playOn);
    store->setValue(kSpeed,
                    QString::number(onSpeedGrid(s.speed), 'g', QLocale::FloatingPointShortest));
    store->setValue(kSnapToPauses, s.snapToPauses);
    store->setValue(kBlind, choices.blind);
    store->setValue(kRecordMe, s.recordMe);
    store->setValue(kHearIt, s.hearIt == PracticeSettings::HearIt::Take ? QStringLiteral("take")
                             : s.hearIt == PracticeSettings::HearIt::OriginalThenTake
                                 ? QStringLiteral("both")
                                 : QStringLiteral("nothing"));
    store->setValue(kDictation, choices.dictation);
    store->setValue(kDictationHint, choices.dictationHint);
    // setValue() changes only the copy in memory. Without sync() here the file would be written
    // after status() was read, and a failure would go unnoticed.
    store->sync();
    if (store->status() == QSettings::NoError)
        return {};
    return QCoreApplication::translate(
               "PracticeStore",
               "The practice settings cannot be saved in %1; they last until lineplay closes.")
        .arg(store->fileName());
}

PracticeChoices PracticeStore::load() const
{
    return loadPracticeChoices();
}

QString PracticeStore::save(const PracticeChoices &choices)
{
    // For the results fail, fail, succeed, fail the caller gets the sentence, nothing, nothing,
    // the sentence. An empty return therefore does not prove that the choices were written.
    const QString problem = savePracticeChoices(choices);
    if (problem.isEmpty()) {
        m_failureSaid = false;
        return {};
    }
    if (m_failureSaid)
        return {};
    m_failureSaid = true;
    return problem;
}
