// SPDX-License-Identifier: GPL-3.0-or-later
#include "unit1.h"

#include "chosenfolder.h"
#include "dictationpanel.h"
#include "lyricsreader.h"
#include "pulsesoundoutput.h"
#include "reviewactions.h"
#include "songscanjob.h"
#include "storedatabase.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>
#include <QVBoxLayout>

#include <exception>
#include <system_error>
#include <utility>

namespace {

// What a handler raises to stop where it is and have its message shown in the error box.
class HandlerError : public std::exception
{
public:
    explicit HandlerError(QString message) : m_message(std::move(message)) {}
    const char *what() const noexcept override { return "handler error"; }
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

const QColor kBlue(0, 0, 255);

// Fonts the window asks for by their old names; where a machine lacks them these stand in,
// all able to show Chinese: WenQuanYi Micro Hei (fonts-wqy-microhei) first, Noto CJK next.
void registerFontFallbacks()
{
    static const QStringList cjk{"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Sans SC",
                                 "AR PL UMing CN", "DejaVu Sans"};
    QFont::insertSubstitutions("Verdana", QStringList{"DejaVu Sans"} + cjk);
    QFont::insertSubstitutions("WST_Swed", cjk);
}

QFont pixelFont(const QString &family, int pixels, bool bold = false)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Every row of the song list is this many pixels high.
class FixedHeightDelegate : public QStyledItemDelegate
{
public:
    FixedHeightDelegate(int height, QObject *parent) : QStyledItemDelegate(parent), m_height(height)
    {}
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), m_height};
    }

private:
    int m_height;
};

QLabel *fixedLabel(QWidget *parent, const QString &name, const QRect &geometry)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setGeometry(geometry);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The message as the error box shows it: a full stop is added when the last character sorts
// after ".", as letters and digits do.
QString withFullStop(const QString &message)
{
    if (!message.isEmpty() && message.back() > QChar('.'))
        return message + '.';
    return message;
}

// A frame in the highlight colour drawn over the edge of a widget while it has the keyboard, so
// the learner sees whether the keys go to the song list or the lyrics. It takes no mouse
// events and leaves the widget's own look and layout as they are.
class FocusFrame : public QWidget
{
public:
    explicit FocusFrame(QWidget *watched) : QWidget(watched), m_watched(watched)
    {
        setObjectName(watched->objectName() + "FocusFrame");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        watched->installEventFilter(this);
    }
    static constexpr int kWidth = 2; // pixels

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::FocusIn:
            setGeometry(m_watched->rect());
            raise();
            show();
            break;
        case QEvent::FocusOut:
            hide();
            break;
        case QEvent::Resize:
            setGeometry(m_watched->rect());
            break;
        default:
            break;
        }
        return false;
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        const QRect r = rect();
        painter.drawRect(0, 0, r.width(), kWidth);
        painter.drawRect(0, r.height() - kWidth, r.width(), kWidth);
        painter.drawRect(0, 0, kWidth, r.height());
        painter.drawRect(r.width() - kWidth, 0, kWidth, r.height());
    }

private:
    QWidget *m_watched;
};

// The open dialog's icons and type names from the file's kind and name alone. Qt's own work out
// each shown file's MIME type, reading its first bytes, on the UI thread: in a large folder that
// stalls the window while the dialog is up.
class PlainFileIcons : public QFileIconProvider
{
public:
    QIcon icon(const QFileInfo &info) const override
    {
        return QFileIconProvider::icon(info.isDir() ? Folder : File);
    }
    using QFileIconProvider::icon;
    QString type(const QFileInfo &info) const override
    {
        if (info.isDir())
            return QCoreApplication::translate("OpenDialog", "Folder");
        const QString suffix = info.suffix();
        return suffix.isEmpty()
                   ? QCoreApplication::translate("OpenDialog", "File")
                   : QCoreApplication::translate("OpenDialog", "%1 File").arg(suffix.toUpper());
    }
};

} // namespace

QString applicationTitle()
{
    const QString file = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString name = file.section('.', 0, 0);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

TForm1::TForm1(QWidget *parent)
    : QWidget(parent), m_scan(new SongScanJob(this)),
      m_session(std::make_unique<PracticeSession>([] { return createPulseSoundOutput(); }))
{
    registerFontFallbacks();
    setObjectName("Form1");
    setWindowTitle("lineplay");
    setFont(pixelFont("Verdana", 19));
    QPalette blue = palette();
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        blue.setColor(role, kBlue);
    setPalette(blue);

    // 674 x 441 inside the frame, at 288, 103.
    resize(674, 441);
    move(288, 103);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setObjectName("Splitter1");
    Splitter1->setHandleWidth(3);
    Splitter1->setChildrenCollapsible(false);

    Panel1 = new QFrame(this);
    Panel1->setObjectName("Panel1");
    Panel1->setFrameShape(QFrame::StyledPanel);
    Panel1->setFixedHeight(41);

    SpeedButton2 = new QPushButton("open", Panel1);
    SpeedButton2->setObjectName("SpeedButton2");
    SpeedButton2->setFlat(true);
    SpeedButton2->setGeometry(0, 0, 225, 41);
    SpeedButton2->setFocusPolicy(Qt::NoFocus);

    Label1 = fixedLabel(Panel1, "Label1", {488, 8, 817, 23});
    Label2 = fixedLabel(Panel1, "Label2", {392, 8, 89, 23});
    Label2->setText(QString::fromUtf8("当前播放："));
    Label3 = fixedLabel(Panel1, "Label3", {240, 8, 137, 23});

    Memo2 = new QPlainTextEdit(this);
    Memo2->setObjectName("Memo2");
    Memo2->setGeometry(528, 360, 393, 113);
    Memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo2->setVisible(false);

    Panel2 = new QFrame(Splitter1);
    Panel2->setObjectName("Panel2");
    Panel2->setMinimumWidth(30);
    auto *listMargin = new QHBoxLayout(Panel2);
    listMargin->setContentsMargins(1, 1, 1, 1);

    ListBox1 = new QListWidget(Panel2);
    ListBox1->setObjectName("ListBox1");
    ListBox1->setFont(pixelFont("Verdana", 12));
    ListBox1->setSortingEnabled(false);
    ListBox1->setUniformItemSizes(true);
    ListBox1->setItemDelegate(new FixedHeightDelegate(14, ListBox1));
    listMargin->addWidget(ListBox1);

    RichEdit1 = new LyricsPane(Splitter1);
    RichEdit1->setObjectName("RichEdit1");
    RichEdit1->setFont(pixelFont("WST_Swed", 19, true));
    RichEdit1->setLineWrapMode(QPlainTextEdit::NoWrap);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->viewport()->setCursor(Qt::PointingHandCursor);

    Splitter1->addWidget(Panel2);
    Splitter1->addWidget(RichEdit1);
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({225, 446});

    m_bar = new PracticeBar(this);
    PlaysBox = m_bar->PlaysBox;
    PauseBox = m_bar->PauseBox;
    PauseModeBox = m_bar->PauseModeBox;
    PlayOnBox = m_bar->PlayOnBox;
    SpeedBox = m_bar->SpeedBox;
    SnapBox = m_bar->SnapBox;
    BlindBox = m_bar->BlindBox;
    RecordBox = m_bar->RecordBox;
    DictationBox = m_bar->DictationBox;
    StopButton = m_bar->StopButton;
    ReviewButton = m_bar->ReviewButton;
    KeysLabel = m_bar->KeysLabel;
    m_bar->setKeyTargets(ListBox1, RichEdit1);
    connect(m_bar, &PracticeBar::choicesChanged, this, &TForm1::practiceChanged);
    connect(m_bar, &PracticeBar::stopClicked, this, [this] { m_session->stop(); });

    column->addWidget(Panel1);
    column->addWidget(m_bar);
    column->addWidget(Splitter1, 1);
    Record = new RecordPanel(m_session.get(), this);
    column->addWidget(Record);
    connect(Record, &RecordPanel::hearItChanged, this, [this](PracticeSettings::HearIt hearIt) {
        PracticeChoices choices = m_choices;
        choices.settings.hearIt = hearIt;
        m_bar->showChoices(choices);
        practiceChanged(choices);
    });
    Dictation = new DictationPanel(m_session.get(), RichEdit1, this);
    column->addWidget(Dictation);
    connect(Dictation, &DictationPanel::statusChanged, this, &TForm1::showStatus);
    connect(Dictation, &DictationPanel::hintToggled, this, [this](bool on) {
        PracticeChoices choices = m_choices;
        choices.dictationHint = on;
        m_bar->showChoices(choices);
        practiceChanged(choices);
    });

    // Tab goes from the pane to the list and back; it never types into the lyrics.
    RichEdit1->setTabChangesFocus(true);
    setTabOrder(ListBox1, RichEdit1);
    new FocusFrame(ListBox1);
    new FocusFrame(RichEdit1);

    connect(SpeedButton2, &QPushButton::clicked, this,
            [this] { runHandler([this] { SpeedButton2Click(); }); });
    connect(ListBox1, &QListWidget::currentRowChanged, this,
            [this] { runHandler([this] { ListBox1Click(); }); });
    connect(RichEdit1, &LyricsPane::mousePressed, this,
            [this](Qt::MouseButton button, Qt::KeyboardModifiers shift, QPoint pos) {
                runHandler([&] { RichEdit1MouseDown(button, shift, pos); });
            });
    connect(m_session.get(), &PracticeSession::lyricsLoaded, this,
            [this](const LoadedLyrics &result) { runHandler([&] { lyricsLoaded(result); }); });
    connect(m_session.get(), &PracticeSession::statusChanged, this, &TForm1::showStatus);
    connect(m_session.get(), &PracticeSession::pauseStarted, this,
            [this](int, const QList<int> &lines, int) { RichEdit1->setPauseMarkedLines(lines); });
    connect(m_session.get(), &PracticeSession::finished, this, [this](const QString &status) {
        RichEdit1->setPauseMarkedLines({});
        showStatus(status);
        emit playbackFinished(status);
    });
    connect(m_session.get(), &PracticeSession::lineStarted, this, &TForm1::lineStarted);
    connect(m_session.get(), &PracticeSession::lineEnded, this, &TForm1::lineEnded);
    connect(m_session.get(), &PracticeSession::snappedLinesReady, this, &TForm1::snappedLinesReady);
    connect(m_session.get(), &PracticeSession::threadFailed, this, [this] {
        Label3->clear();
        QMessageBox box(QMessageBox::NoIcon, applicationTitle(),
                        QString::fromUtf8("Didn’t Create a Thread"), QMessageBox::Ok);
        box.exec();
    });
    connect(RichEdit1, &LyricsPane::filled, this,
            [this] { runHandler([this] { lyricsFilled(); }); });
    connect(m_scan, &SongScanJob::songsFound, this, &TForm1::appendSongs);
    connect(m_scan, &SongScanJob::finished, this, &TForm1::scanFinished);
    // The keys work where the learner's eyes are: the pane and the song list.
    RichEdit1->installEventFilter(this);
    ListBox1->installEventFilter(this);
    Label3->installEventFilter(this);
    RichEdit1->viewport()->installEventFilter(this); // the lines' tool tips
    m_review = new ReviewActions(this, StoreDatabase::defaultPath());
    // What practice leaves goes into the history: checked answers and kept takes.
    Dictation->setResultSink(m_review);
    connect(m_session.get(), &PracticeSession::takeRecorded, m_review,
            [this](int line, const PcmClip &, const PcmClip &, const QString &takePath) {
                if (!takePath.isEmpty())
                    m_review->recordTake(line, takePath);
            });

    FormCreate();
}

TForm1::~TForm1()
{
    m_session->shutdown(); // its jobs' events to this window come before the window goes
}

QString TForm1::keysHelp()
{
    return PracticeBar::keysHelp();
}

ReviewStore *TForm1::reviewStore() const
{
    return m_review->store();
}

DictationResultSink *TForm1::dictationResultSink() const
{
    return m_review;
}

void TForm1::setSoundOutputFactory(SoundOutputFactory factory)
{
    m_session->setSoundOutputFactory(std::move(factory));
}

void TForm1::FormCreate()
{
    // The practice settings of the last run; nothing else is taken over.
    m_choices = m_store.load();
    m_bar->showChoices(m_choices);
    Record->showChoices(m_choices);
    m_session->setSettings(m_choices.settings);
    RichEdit1->setBlind(m_choices.blind || m_choices.dictation);
    Dictation->setHint(m_choices.dictationHint);
    Dictation->setDictation(m_choices.dictation);
}

void TForm1::setDictationResultSink(DictationResultSink *sink)
{
    Dictation->setResultSink(sink);
}

// The bar's choices changed: keep them, hand them to the session (for its next press) and the
// pane.
void TForm1::practiceChanged(const PracticeChoices &choices)
{
    const bool blindChanged =
        (choices.blind || choices.dictation) != (m_choices.blind || m_choices.dictation);
    m_choices = choices;
    m_session->setSettings(m_choices.settings);
    Record->showChoices(m_choices);
    if (blindChanged)
        RichEdit1->setBlind(m_choices.blind || m_choices.dictation);
    Dictation->setHint(m_choices.dictationHint);
    Dictation->setDictation(m_choices.dictation);
    if (const QString problem = m_store.save(m_choices); !problem.isEmpty())
        showStatus(problem);
}

QString TForm1::lineToolTip(int lyricsLine) const
{
    return m_session->lineToolTip(lyricsLine);
}

void TForm1::runHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const HandlerError &error) {
        showErrorBox(error.message());
    } catch (const std::exception &error) {
        showErrorBox(QString::fromLocal8Bit(error.what()));
    }
}

void TForm1::showErrorBox(const QString &message)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(), withFullStop(message),
                    QMessageBox::Ok, this);
    box.exec();
}

void TForm1::SpeedButton2Click()
{
    if (!m_session->open())
        return;
    emptySongs();
    setWindowState(windowState() | Qt::WindowMaximized);
    const QString chosen = askForLyricsFile();
    if (chosen.isEmpty())
        return;
    const QString folder = chosen.left(chosen.lastIndexOf('/') + 1);
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "lineplay", "lineplay")
        .setValue("openDialog/folder", folder);
    // The dialog answers in a QString: a folder name that is not valid UTF-8 is found again
    // by its real bytes, or the status says why it cannot be.
    QString why;
    const QByteArray folderBytes = resolveChosenFolder(folder, &why);
    if (folderBytes.isEmpty()) {
        showStatus(why);
        return;
    }
    openSongFolder(folderBytes);
}

void TForm1::openSongFolder(const QByteArray &folder)
{
    if (!m_session->open())
        return;
    emptySongs();
    SongFolder = QFile::decodeName(folder);
    m_scan->start(folder);
    Label3->setText("Searching...");
}

void TForm1::emptySongs()
{
    m_scan->cancel();
    m_session->clearLines(); // the emptied pane has nothing to play
    m_lyricsError.clear();
    RichEdit1->clear();
    {
        // Emptying the list is not a selection of anything.
        const QSignalBlocker quiet(ListBox1);
        ListBox1->clear();
    }
    Label3->clear();
}

// Shows the open dialog in the folder last chosen and returns the path chosen, or an empty
// string. The dialog is made for this one question and gone when it returns.
QString TForm1::askForLyricsFile()
{
    PlainFileIcons icons; // outlives the dialog that uses it
    QFileDialog dialog(this);
    dialog.setObjectName("OpenDialog1");
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setIconProvider(&icons);
    const QString lastFolder =
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "lineplay", "lineplay")
            .value("openDialog/folder")
            .toString();
    if (!lastFolder.isEmpty() && QFileInfo(lastFolder).isDir())
        dialog.setDirectory(lastFolder);
    dialog.setNameFilter("LRC Files(*.lrc)");
    OpenDialog1 = &dialog;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    OpenDialog1 = nullptr;
    return accepted ? dialog.selectedFiles().value(0) : QString();
}

void TForm1::appendSongs(const QList<SongEntry> &batch)
{
    ListBox1->setUpdatesEnabled(false);
    for (const SongEntry &song : batch) {
        auto *item = new QListWidgetItem(song.name);
        item->setData(kSongEntryRole, QVariant::fromValue(song));
        ListBox1->addItem(item);
    }
    ListBox1->setUpdatesEnabled(true);
    if (m_session->phase() == Phase::Idle)
        Label3->setText(QString("%1 songs found...").arg(ListBox1->count()));
}

void TForm1::scanFinished(int songCount, const QString &error)
{
    if (m_session->phase() != Phase::Idle)
        return;
    // A folder that cannot be opened says why; the narrow label has it whole as its tool tip.
    if (!error.isEmpty()) {
        Label3->setText(error);
        Label3->setToolTip(error);
        return;
    }
    Label3->setText(songCount == 1 ? QString("1 song") : QString("%1 songs").arg(songCount));
    Label3->setToolTip(QString());
}

void TForm1::ListBox1Click()
{
    const QListWidgetItem *item = ListBox1->currentItem();
    std::optional<SongEntry> song;
    if (item)
        song = item->data(kSongEntryRole).value<SongEntry>();
    m_session->select(song);
    Memo2->clear();
    RichEdit1->clear(); // ends the fill of the previous song's lyrics
    m_lyricsError.clear();
    if (song)
        Label1->setText(QFile::decodeName(song->audioPath));
}

void TForm1::lyricsLoaded(const LoadedLyrics &result)
{
    if (!result.openError.isEmpty()) {
        emit lyricsShown();
        throw HandlerError(result.openError);
    }
    const Lyrics &lyrics = result.lyrics;
    // Lines without a readable time were left out: the status says how many, without a box.
    // A song with none says nothing, so what Label3 holds stays (a repeat this selection
    // ended says so), unless it is the previous song's count.
    const QString skipped = skippedLinesStatus(lyrics.skippedLineCount);
    if (m_session->phase() == Phase::Idle &&
        (!skipped.isEmpty() || Label3->text() == m_skippedStatus))
        showStatus(skipped);
    m_skippedStatus = skipped;
    m_lyricsError = lyrics.error;
    showSongLyrics(lyrics);
}

void TForm1::lyricsFilled()
{
    emit lyricsShown();
    if (!m_lyricsError.isEmpty())
        throw HandlerError(std::exchange(m_lyricsError, QString()));
}

void TForm1::showSongLyrics(const Lyrics &lyrics)
{
    m_session->setLyrics(lyrics);
    m_review->lyricsShown(m_session->audioPath(), lyrics);
    RichEdit1->showLyrics(lyrics);
}

void TForm1::RichEdit1MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    // The pressed block's own lyrics line: lines typed into the pane play nothing and shift
    // nothing.
    m_session->press(RichEdit1->caretLyricsLine(), PressSource::Mouse);
}

int TForm1::neighbourLine(int step) const
{
    // From the caret's block: the nearest block in that direction whose lyrics line is
    // playable and starts at another time than the caret's.
    QTextBlock block = RichEdit1->textCursor().block();
    const int from = RichEdit1->caretLyricsLine();
    for (block = step > 0 ? block.next() : block.previous(); block.isValid();
         block = step > 0 ? block.next() : block.previous()) {
        const int line = LyricsPane::lyricsLineOf(block);
        if (!m_session->isPlayable(line) || m_session->sameTime(line, from))
            continue;
        return line;
    }
    return -1;
}

void TForm1::playNeighbourLine(int step)
{
    const int line = neighbourLine(step);
    if (line < 0)
        return;
    RichEdit1->setTextCursor(QTextCursor(RichEdit1->blockOfLyricsLine(line)));
    RichEdit1->ensureCursorVisible();
    m_session->press(line, PressSource::Key);
}

bool TForm1::practiceKey(QObject *watched, const QKeyEvent *event)
{
    if (event->modifiers() & ~Qt::KeypadModifier)
        return false; // Shift+Space and the like edit the pane as usual
    // A held Space would stop and start the line by turns: only Down and Up repeat, walking on
    // line by line.
    const bool repeats = event->key() == Qt::Key_Down || event->key() == Qt::Key_Up;
    if (event->isAutoRepeat() && !repeats &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return ||
         event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape))
        return true;
    switch (event->key()) {
    case Qt::Key_Space:
        // Stops what runs; else plays the caret's line, which a press of Space never moves.
        m_session->space(RichEdit1->caretLyricsLine());
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        m_session->press(RichEdit1->caretLyricsLine(), PressSource::Key);
        return true;
    case Qt::Key_Escape:
        m_session->stop();
        return true;
    case Qt::Key_F2:
        // With Record me: the caret's line's last take again. F2 types nothing into the pane.
        if (!m_choices.settings.recordMe)
            return false;
        if (!m_session->replayTake(RichEdit1->caretLyricsLine()) &&
            m_session->phase() == Phase::Idle)
            showStatus(RecordPanel::noTakeText());
        return true;
    case Qt::Key_Down:
    case Qt::Key_Up: {
        if (watched == ListBox1)
            return false; // the list's own: the next or previous song
        playNeighbourLine(event->key() == Qt::Key_Down ? 1 : -1);
        return true;
    }
    default:
        return false;
    }
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && (watched == RichEdit1 || watched == ListBox1)) {
        bool taken = false;
        runHandler([&] { taken = practiceKey(watched, static_cast<QKeyEvent *>(event)); });
        return taken;
    }
    if (event->type() == QEvent::ToolTip && watched == RichEdit1->viewport()) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = lineToolTip(
            LyricsPane::lyricsLineOf(RichEdit1->cursorForPosition(help->pos()).block()));
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, RichEdit1->viewport());
        return true;
    }
    // The label is narrow: its tool tip is its whole text, whoever wrote it last.
    if (event->type() == QEvent::ToolTip && watched == Label3)
        Label3->setToolTip(Label3->text());
    return QWidget::eventFilter(watched, event);
}

void TForm1::showStatus(const QString &status)
{
    // The label is narrow; a reason that does not fit is there in full as its tool tip.
    Label3->setText(status);
    Label3->setToolTip(status);
}

void TForm1::lineStarted(int line, const QList<int> &lines)
{
    // The caret follows the line that plays, so Space replays what was heard last; a caret
    // already on it (where the press put it) stays where it is.
    if (!lines.contains(RichEdit1->caretLyricsLine())) {
        const QTextBlock block = RichEdit1->blockOfLyricsLine(line);
        if (block.isValid())
            RichEdit1->setTextCursor(QTextCursor(block));
    }
    RichEdit1->setPauseMarkedLines({}); // the pause before this play is over
    RichEdit1->setHighlightedLines(lines);
    emit highlightShown(lines);
}

void TForm1::lineEnded()
{
    if (RichEdit1->highlightedLines().isEmpty())
        return;
    RichEdit1->setHighlightedLines({});
    emit highlightShown({});
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // The sound stops with the window; the process ends right after.
    m_scan->cancel();
    RichEdit1->clear(); // ends a fill underway
    m_session->shutdown();
    event->accept();
}
