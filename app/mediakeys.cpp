// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediakeys.h"

#include "mprisservice.h"
#include "unit1.h"

#include <QListWidget>
#include <QTextBlock>

#include <optional>

// Turns the service's requests into calls on the window and its session, and reports back what is
// current. Play/Pause reads the caret's line when the request comes, not when the connection is
// made. The track goes out through showLine(): from lineStarted for the line that plays, and from
// showCaretLine() on caret moves, edits and newly shown lyrics while the session is idle.
MediaKeys::MediaKeys(TForm1 *form, MprisService *service)
    : QObject(form), m_form(form), m_service(service)
{
    PracticeSession *session = form->session();
    connect(service, &MprisService::playPauseRequested, this,
            [form] { form->session()->space(form->RichEdit1->caretLyricsLine()); });
    connect(service, &MprisService::stopRequested, this, [form] { form->session()->stop(); });
    connect(service, &MprisService::nextRequested, this, [form] { form->playNeighbourLine(1); });
    connect(service, &MprisService::previousRequested, this,
            [form] { form->playNeighbourLine(-1); });
    connect(service, &MprisService::raiseRequested, this, [form] {
        form->showNormal();
        form->raise();
        form->activateWindow();
    });
    connect(service, &MprisService::quitRequested, this, [form] { form->close(); });

    connect(session, &PracticeSession::phaseChanged, this,
            [this](Phase phase) { m_service->setPlaying(phase != Phase::Idle); });
    connect(session, &PracticeSession::lineStarted, this,
            [this](int line, const QList<int> &) { showLine(line); });
    connect(form->RichEdit1, &QPlainTextEdit::cursorPositionChanged, this,
            &MediaKeys::showCaretLine);
    // The pane emptied or edited, and its lines all in (their tags are set after the text).
    connect(form->RichEdit1, &QPlainTextEdit::textChanged, this, &MediaKeys::showCaretLine);
    connect(form, &TForm1::lyricsShown, this, &MediaKeys::showCaretLine);
}

void MediaKeys::showCaretLine()
{
    // While a sequence runs the current track is the line that plays.
    if (m_form->session()->phase() == Phase::Idle)
        showLine(m_form->RichEdit1->caretLyricsLine());
}

void MediaKeys::showLine(int line)
{
    const PracticeSession *session = m_form->session();
    // A line that cannot be played clears the track and returns before offsets.at(line) is
    // reached.
    if (!session->isPlayable(line)) {
        m_service->setCurrent({}, {}, {}, -1, 0);
        return;
    }
    const QList<std::int32_t> &offsets = session->lineOffsets();
    const std::int32_t start = offsets.at(line);
    std::optional<std::int32_t> end; // the next later time among the lines: the stretch's end
    for (int other = 0; other < session->lineCount(); ++other) {
        if (offsets.at(other) > start && (!end || offsets.at(other) < *end))
            end = offsets.at(other);
    }
    constexpr qint64 kMicrosecondsPerOffset = 250; // offsets are at 4000 a second
    const QListWidgetItem *song = m_form->ListBox1->currentItem();
    // A stretch of 8000 units goes out as 8000 * 250 = 2000000 microseconds. Where no line starts
    // later there is no end, and the length is 0.
    m_service->setCurrent(song ? song->text() : QString(), session->audioPath(),
                          m_form->RichEdit1->blockOfLyricsLine(line).text(), line,
                          end ? (*end - start) * kMicrosecondsPerOffset : 0);
}
