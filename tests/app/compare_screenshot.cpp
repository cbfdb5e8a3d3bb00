// SPDX-License-Identifier: GPL-3.0-or-later
// Draws docs/compare.png: the compare view on an espeak-ng line and a take of it in another
// voice, a little slower and 0.3 s late, in a light palette above and a dark one below. Run it
// offscreen or under Xvfb, e.g.
//   QT_QPA_PLATFORM=offscreen build/tests/app/lineplay_compare_screenshot docs/compare.png
#include "compareview.h"
#include "speechtakes.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>

#include <cstdio>

namespace {

PcmClip clip(const MonoPcm &pcm)
{
    PcmClip c;
    c.samples = pcm.samples;
    c.channels = 1;
    c.sampleRate = pcm.sampleRate;
    return c;
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    p.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    p.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    p.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x55));
    p.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Link, QColor(0xf0, 0x9a, 0x3e));
    return p;
}

QImage render(const ComparedTake &take, const QPalette &palette)
{
    CompareView view;
    view.setPalette(palette);
    view.setAutoFillBackground(true);
    view.resize(760, 330);
    view.showTake(take);
    view.show();
    QApplication::processEvents();
    return view.grab().toImage();
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    SpeechTakes takes;
    QString error;
    const auto fail = [&] {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    };
    if (!takes.isValid(&error))
        return fail();
    const QString sentence = QStringLiteral("Please repeat after me, the weather is fine today.");
    if (takes.speak("line.wav", sentence, "en", 50, 160, &error).isEmpty() ||
        takes.speak("voice.wav", sentence, "en+f3", 60, 160, &error).isEmpty() ||
        !takes.sox({"voice.wav", "take.wav", "tempo", "-s", "0.92", "pad", "0.3"}, &error))
        return fail();
    const MonoPcm line = SpeechTakes::readWav(takes.path("line.wav"), &error);
    const MonoPcm take = SpeechTakes::readWav(takes.path("take.wav"), &error);
    if (line.samples.empty() || take.samples.empty())
        return fail();
    ComparedTake compared;
    compared.original = clip(line);
    compared.take = clip(take);
    // Where the words begin in espeak-ng's reading at 160 words a minute (read off its
    // waveform), as an enhanced LRC line would stamp them.
    compared.stampSeconds = {0.05, 0.42, 0.78, 1.02, 1.50, 1.70, 2.15, 2.36, 2.62};
    compared.comparison =
        TakeComparer::compare(compared.original.samples, 1, line.sampleRate, compared.take.samples,
                              1, take.sampleRate, compared.stampSeconds);

    const QImage light = render(compared, QApplication::style()->standardPalette());
    const QImage dark = render(compared, darkPalette());
    QImage both(light.width(), light.height() + dark.height(), QImage::Format_RGB32);
    QPainter p(&both);
    p.drawImage(0, 0, light);
    p.drawImage(0, light.height(), dark);
    p.end();
    if (!both.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
