// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>

// The FSRS-6 spaced-review scheduler at its published default parameters: the 21 default
// weights, desired retention 0.9, learning steps of 1 and 10 minutes, one relearning step of
// 10 minutes, a longest interval of 36500 days, no fuzz. It reproduces the reference
// implementation (ts-fsrs) number for number, including its rounding of intermediate values
// to 8 decimals and its counting of elapsed days as UTC calendar days.
// Pure functions on values: any thread.

enum class FsrsGrade { Again = 1, Hard = 2, Good = 3, Easy = 4 };

enum class FsrsState { New = 0, Learning = 1, Review = 2, Relearning = 3 };

// One line's memory and schedule. A default-constructed card is a new one.
struct FsrsCard
{
    FsrsState state = FsrsState::New;
    double stability = 0;                     // days until recall drops to 90 %; 0 while new
    double difficulty = 0;                    // 1 (easiest) .. 10; 0 while new
    std::int64_t dueMs = 0;                   // next review, ms since the epoch (UTC)
    std::optional<std::int64_t> lastReviewMs; // ms since the epoch; none while new
    int elapsedDays = 0;   // UTC calendar days from the review before the last to the last
    int scheduledDays = 0; // days from the last review to due; 0 within the (re)learning steps
    int reps = 0;          // reviews so far
    int lapses = 0;        // Again given to a card in Review
    int learningStep = 0;  // index into the learning or relearning steps
};

// The card after a review graded grade at nowMs (ms since the epoch, UTC). nowMs must not be
// before the card's last review.
FsrsCard fsrsNext(const FsrsCard &card, FsrsGrade grade, std::int64_t nowMs);
