// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// Finds the real folder behind a folder path that has passed through QString, as the file
// dialog's answer has. A name that is not valid UTF-8 (GBK bytes from a Chinese Windows
// machine) reads as U+FFFD characters there, which QFile::encodeName() cannot turn back into
// its bytes: each component that holds U+FFFD, or does not exist as QFile::encodeName() spells
// it, is matched against the real entries of the folder above it, by how their names read.
//
// folder is absolute, with or without a final "/". Returns the folder's path in the file
// system's bytes, ending with "/". When no folder answers to a component, or several do (two
// GBK names of the same length may read the same), returns an empty path and sets *error to
// the sentence that says so ("Cannot open the folder "<folder>": No such file or directory.").
// Thread: any; blocking (lists each folder whose name needs matching).
QByteArray resolveChosenFolder(const QString &folder, QString *error = nullptr);
