#include "unit1.h"

#include "lyricsreader.h"
#include "playerstate.h"
#include "pulsesoundoutput.h"
#include "songindexjob.h"
#include "songscanjob.h"
#include "stretchplayer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <system_error>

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

constexpr int kSongEntryRole = Qt::UserRole;

// How long closing the window waits for a playing line to stop.
constexpr auto kWorkerStopTimeout = std::chrono::seconds(2);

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
      m_soundOutputFactory([] { return createPulseSoundOutput(); })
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

    column->addWidget(Panel1);
    column->addWidget(Splitter1, 1);

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName("OpenDialog1");
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);

    setTabOrder(ListBox1, RichEdit1);

    connect(SpeedButton2, &QPushButton::clicked, this,
            [this] { runHandler([this] { SpeedButton2Click(); }); });
    connect(ListBox1, &QListWidget::currentRowChanged, this,
            [this] { runHandler([this] { ListBox1Click(); }); });
    connect(RichEdit1, &LyricsPane::mousePressed, this,
            [this](Qt::MouseButton button, Qt::KeyboardModifiers shift, QPoint pos) {
                runHandler([&] { RichEdit1MouseDown(button, shift, pos); });
            });
    connect(m_scan, &SongScanJob::songsFound, this, &TForm1::appendSongs);
    connect(m_scan, &SongScanJob::finished, this, &TForm1::scanFinished);

    FormCreate();
}

TForm1::~TForm1()
{
    stopPlayback();
}

void TForm1::setSoundOutputFactory(SoundOutputFactory factory)
{
    m_soundOutputFactory = std::move(factory);
}

void TForm1::FormCreate()
{
    Playing = false;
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
    if (Playing)
        return;
    m_scan->cancel();
    RichEdit1->clear();
    LineCount = 0; // the emptied pane has nothing to play
    setWindowState(windowState() | Qt::WindowMaximized);
    {
        // Emptying the list is not a selection of anything.
        const QSignalBlocker quiet(ListBox1);
        ListBox1->clear();
    }
    Label3->clear();
    OpenDialog1->setNameFilter("LRC Files(*.lrc)");
    if (OpenDialog1->exec() != QDialog::Accepted)
        return;
    const QString chosen = OpenDialog1->selectedFiles().value(0);
    if (chosen.isEmpty())
        return;
    SongFolder = chosen.left(chosen.lastIndexOf('/') + 1);
    m_scan->start(QFile::encodeName(SongFolder));
    Label3->setText("Searching...");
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
    if (!Playing)
        Label3->setText(QString("%1 songs found...").arg(ListBox1->count()));
}

void TForm1::scanFinished(int songCount)
{
    if (!Playing)
        Label3->setText(songCount == 1 ? QString("1 song") : QString("%1 songs").arg(songCount));
}

void TForm1::ListBox1Click()
{
    resetLineOffsets(0);
    LineCount = 0;
    Memo2->clear();
    RichEdit1->clear();
    const QListWidgetItem *item = ListBox1->currentItem();
    if (!item)
        return;
    const SongEntry song = item->data(kSongEntryRole).value<SongEntry>();
    m_songPath = song.mp3Path;
    Label1->setText(QFile::decodeName(song.mp3Path));
    m_indexJob = std::make_unique<SongIndexJob>(song.mp3Path);

    QByteArray bytes;
    QString error;
    if (!readLyricsFile(song.lrcPath, &bytes, &error))
        throw HandlerError(error);
    const Lyrics lyrics = readLyrics(bytes);

    showSongLyrics(lyrics);
    if (!lyrics.error.isEmpty())
        throw HandlerError(lyrics.error);
}

void TForm1::showSongLyrics(const Lyrics &lyrics)
{
    resetLineOffsets(lyrics.lines.size());
    for (qsizetype i = 0; i < lyrics.lines.size(); ++i)
        LineOffsets[i] = lyrics.lines[i].offset;
    LineCount = std::int32_t(lyrics.lines.size());
    RichEdit1->showLyrics(lyrics);
}

void TForm1::RichEdit1MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    if (Playing)
        return;
    // The pressed block's own lyrics line: lines typed into the pane play nothing and shift
    // nothing.
    const int line = RichEdit1->caretLyricsLine();
    if (line < 0 || line + 1 > LineCount)
        return;

    StretchRequest request;
    request.mp3Path = m_songPath;
    request.startOffset = LineOffsets.at(line);
    if (const auto end = stretchEndOffset(line))
        request.endOffset = *end;
    if (m_indexJob && m_indexJob->path() == m_songPath)
        request.index = m_indexJob->index();

    CurrentLine = line + 1;
    Playing = true;
    Label3->setText("Playing...");
    const quint64 press = ++m_pressCount;

    // The previous worker has cleared Playing and is at most posting its last word.
    PlayThread = std::jthread();
    std::promise<void> ended;
    m_workerEnded = ended.get_future();
    try {
        PlayThread = std::jthread([this, press, request, factory = m_soundOutputFactory,
                                   ended = std::move(ended)](std::stop_token stop) mutable {
            const QString status =
                playStretch(request, factory, stop,
                            [](const std::int16_t *block, std::int64_t) { WaveImage = block; });
            // Idle first, so that when the window shows the status a press is taken again; a
            // press that comes in between makes this status stale (see playbackEnded).
            Playing = false;
            QMetaObject::invokeMethod(
                this, [this, press, status] { playbackEnded(press, status); },
                Qt::QueuedConnection);
            ended.set_value();
        });
    } catch (const std::system_error &) {
        Playing = false;
        Label3->clear();
        QMessageBox box(QMessageBox::NoIcon, applicationTitle(),
                        QString::fromUtf8("Didn’t Create a Thread"), QMessageBox::Ok);
        box.exec();
        return;
    }
    PlayThreadId = PlayThread.get_id();
}

void TForm1::playbackEnded(quint64 press, const QString &status)
{
    // A later press may already have started; its status is its own.
    if (press != m_pressCount)
        return;
    // The label is narrow; a reason that does not fit is there in full as its tool tip.
    Label3->setText(status);
    Label3->setToolTip(status);
    emit playbackFinished(status);
}

void TForm1::stopPlayback()
{
    if (!PlayThread.joinable())
        return;
    PlayThread.request_stop();
    // A stopped worker is gone within one block. One stuck in a call to a sound server that
    // stopped answering (frozen, not gone) would never return: the window then ends the
    // process, as closing it always did, rather than hang on it.
    if (m_workerEnded.valid() &&
        m_workerEnded.wait_for(kWorkerStopTimeout) != std::future_status::ready)
        std::_Exit(0);
    PlayThread.join();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // The sound stops with the window; the process ends right after.
    m_scan->cancel();
    stopPlayback();
    m_indexJob.reset();
    event->accept();
}
