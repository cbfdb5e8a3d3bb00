// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "soundcapture.h"

#include <QtTest>

// The one guard of the suites that play through the test sound server. Outside ./dev.sh test
// (no LINEPLAY_TEST_SINK) there is no test server: skip. Inside, a server that does not answer
// is a failure, not a reason to skip.
#define REQUIRE_TEST_SERVER()                                                                      \
    do {                                                                                           \
        QString why;                                                                               \
        if (!SoundCapture::available(&why)) {                                                      \
            if (qEnvironmentVariableIsEmpty("LINEPLAY_TEST_SINK"))                                 \
                QSKIP(qPrintable("no test sound server: " + why));                                 \
            QFAIL(qPrintable("the test sound server is not answering: " + why));                   \
        }                                                                                          \
    } while (false)
