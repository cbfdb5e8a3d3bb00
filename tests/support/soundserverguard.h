#pragma once

#include "soundcapture.h"

#include <QtTest>

// Outside ./dev.sh test there is no test server: skip. Inside, a server that does not answer is
// a failure, not a reason to skip.
#define REQUIRE_TEST_SERVER()                                                                      \
    do {                                                                                           \
        QString why;                                                                               \
        if (!SoundCapture::available(&why)) {                                                      \
            if (qEnvironmentVariableIsEmpty("LINEPLAY_TEST_SINK"))                                 \
                QSKIP(qPrintable(why));                                                            \
            QFAIL(qPrintable(why));                                                                \
        }                                                                                          \
    } while (false)
