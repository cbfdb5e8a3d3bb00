// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "songentry.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>

// Walks folder and every folder below it, depth first in the order the file system returns
// entries (hidden ones too), and reports every song found, in walk order, through onSong.
//
// A file is a song when its extension (from its last ".", A-Z folded) is one of .mp3 .m4a .mp4
// .m4b .aac .ogg .oga .opus .flac .wav, and a regular file named <song name>.lrc lies beside it
// or, failing that, in folder itself. Audio files of one song name in one folder are reported
// one after another where the first of them stands in the walk, in that order of extensions
// (MP3 first). The
// song name is the file name up to its first "." after any leading dots (so "Track.01.mp3"
// is "Track" and the hidden ".take.mp3" is ".take"). Equal names are all reported.
//
// folder ends with "/". Each real directory is visited once, so a symlink that leads back up
// the tree ends there. A folder below folder that cannot be read contributes nothing and the
// walk goes on. cancel, when given and set, stops the walk at the next entry.
// Returns false when folder itself cannot be opened or listed (missing, not a folder, no
// permission, an empty path) and then sets *openError, when given, to the errno that says why.
// Thread: any; blocking; onSong runs on the calling thread.
bool ScanSongFolder(const QByteArray &folder, const std::function<void(SongEntry &&)> &onSong,
                    const std::atomic<bool> *cancel = nullptr, int *openError = nullptr);

// The sentence that says a chosen folder cannot be opened: "Cannot open the folder "<folder>":
// <system reason>." with errorNumber an errno value.
QString folderOpenError(const QByteArray &folder, int errorNumber);
