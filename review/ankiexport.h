// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>

#include <cstdint>

// One lyrics line to export: the stretch of its song the player loops, with its words.
struct ExportLine
{
    QString songName;    // as the learner sees it
    QString text;        // the line's words
    QString translation; // the line sharing its time; empty when there is none
    QString audioPath;   // the song's MP3 file
    // The loop's bounds in frames of the song's gapless decode: [startFrame, endFrame).
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
};

// Writes lines as an Anki package (.apkg) at path, for Anki 2.1 to import without Anki
// running: a zip of collection.anki2 (collection version 11) with one note per line in the
// deck "lineplay", of the note type "lineplay line" (fields Text, Audio, Translation, Song; the
// card plays the clip and shows the words), a media map and the clips, each the loop's stretch
// sample-exact as a gapless MP3.
// The package is written to a temporary file beside path and renamed onto it at the end, so a
// failure (a folder that cannot be written, a full disk, a song that cannot be read) leaves no
// package and an existing file at path untouched. Returns false with a sentence in *error.
// A line keeps the same note and clip name from export to export (they are made from its
// song, text and bounds), so importing a package again updates its notes instead of doubling
// them.
// Thread: any; blocking (decodes and encodes every clip): never on the UI thread.
bool exportApkg(const QString &path, const QList<ExportLine> &lines, QString *error);
