// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

#include <functional>

// Drops the capabilities that let root read and enter any file or folder
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) from the calling process, for good. Returns false
// when they could not be dropped.
bool dropFileAccessOverride();

// Runs fn in a forked child without the file access override, so a check of an unreadable file
// means something when the suite runs as root. Returns what fn wrote to the pipe fd it is given;
// *ok is false when the child could not be run or did not exit cleanly.
QByteArray runWithoutFileAccessOverride(const std::function<void(int fd)> &fn, bool *ok);
