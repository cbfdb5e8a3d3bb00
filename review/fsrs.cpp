// SPDX-License-Identifier: GPL-3.0-or-later
#include "fsrs.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// FSRS-6's default weights w0..w20.
constexpr std::array<double, 21> kW = {0.212,  1.2931, 2.3065, 8.2956, 6.4133, 0.8334, 3.0194,
                                       0.001,  1.8722, 0.1666, 0.796,  1.4835, 0.0614, 0.2629,
                                       1.6483, 0.6014, 1.8729, 0.5425, 0.0912, 0.0658, 0.1542};
constexpr double kRequestRetention = 0.9;
constexpr int kMaximumIntervalDays = 36500;
constexpr double kMinStability = 0.001;
constexpr double kMaxStability = 36500;
// Minutes; all shorter than a day, so a step never schedules a card days ahead.
constexpr std::array<int, 2> kLearningStepsMinutes = {1, 10};
constexpr std::array<int, 1> kRelearningStepsMinutes = {10};
constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kDayMs = 24 * 60 * kMinuteMs;

// JavaScript's Math.round: the nearest integer, halves toward +infinity. (std::round rounds
// halves away from zero, and floor(x + 0.5) errs just below a half.)
double jsRound(double x)
{
    // The fraction is measured from the floor, so halves go up on both sides of zero: -2.5 has
    // floor -3 and fraction 0.5, which gives -2.
    const double down = std::floor(x);
    return x - down >= 0.5 ? down + 1 : down;
}

double round8(double x)
{
    return jsRound(x * 1e8) / 1e8;
}

double clamp(double value, double lo, double hi)
{
    return std::min(std::max(value, lo), hi);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    // C++ division truncates toward zero, so a negative quotient with a remainder must step down.
    // One millisecond before the epoch, -1 / kDayMs is 0 and becomes -1, the day before.
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days between the UTC calendar dates of two instants.
int calendarDaysBetween(std::int64_t fromMs, std::int64_t toMs)
{
    // Dates are counted, not spans of 24 hours: 23:59 to 00:01 UTC is 1 day, while 00:01 to 23:59
    // on the same date is 0.
    return int(floorDiv(toMs, kDayMs) - floorDiv(fromMs, kDayMs));
}

double decay()
{
    return -kW[20];
}

double decayFactor()
{
    // Chosen so that retrievability() gives 0.9 when the elapsed days equal the stability. With
    // decay -0.1542 it comes to about 0.98.
    return round8(std::exp(std::pow(decay(), -1) * std::log(0.9)) - 1);
}

double intervalModifier()
{
    // Days of interval per day of stability at the requested retention. At 0.9 this is about 1, as
    // stability is itself defined at 90 % recall; a lower retention would lengthen the intervals.
    return round8((std::pow(kRequestRetention, 1 / decay()) - 1) / decayFactor());
}

double retrievability(int elapsedDays, double stability)
{
    return round8(std::pow(1 + decayFactor() * elapsedDays / stability, decay()));
}

double initStability(int g)
{
    // Grades run from 1 to 4 and pick w0 to w3, so a first Good starts at 2.3065 days.
    return std::max(kW[g - 1], 0.1);
}

double initDifficulty(int g)
{
    // Not clamped here: Again gives 6.4133, but Easy about -4.77. nextMemory() clamps it for a new
    // card, while nextDifficulty() needs the raw Easy value.
    return round8(kW[4] - std::exp((g - 1) * kW[5]) + 1);
}

double nextDifficulty(double d, int g)
{
    // Good changes nothing, Again adds 6.0388, Hard adds 3.0194 and Easy takes 3.0194 off. The
    // step shrinks as d nears 10: at d = 5, Again adds only 5/9 of it, about 3.35. The last step
    // pulls the result slightly toward Easy's initial difficulty.
    const double delta = -kW[6] * (g - 3);
    const double damped = d + round8(delta * (10 - d) / 9);
    const double reverted = round8(kW[7] * initDifficulty(4) + (1 - kW[7]) * damped);
    return clamp(reverted, 1, 10);
}

double recallStability(double d, double s, double r, int g)
{
    const double hardPenalty = g == 2 ? kW[15] : 1;
    const double easyBonus = g == 4 ? kW[16] : 1;
    // The growth term falls to 0 as r nears 1, so a review made early gains little. With d at most
    // 10 and r at most 1 the factor is never below 1.
    return round8(clamp(s * (1 + std::exp(kW[8]) * (11 - d) * std::pow(s, -kW[9]) *
                                     (std::exp((1 - r) * kW[10]) - 1) * hardPenalty * easyBonus),
                        kMinStability, kMaxStability));
}

double forgetStability(double d, double s, double r)
{
    return round8(clamp(kW[11] * std::pow(d, -kW[12]) * (std::pow(s + 1, kW[13]) - 1) *
                            std::exp((1 - r) * kW[14]),
                        kMinStability, kMaxStability));
}

double shortTermStability(double s, int g)
{
    // The mask keeps Hard, Good and Easy from lowering stability. Good at s = 2.3065 gives a
    // factor of about 0.994, raised to 1, so s stays; only Again can reduce it.
    const double sinc = std::pow(s, -kW[19]) * std::exp(kW[17] * (g - 3 + kW[18]));
    const double masked = g >= 2 ? std::max(sinc, 1.0) : sinc;
    return round8(clamp(s * masked, kMinStability, kMaxStability));
}

struct Memory
{
    double difficulty;
    double stability;
};

// Memory after grade g, t calendar days after the last review.
Memory nextMemory(const FsrsCard &card, int t, int g)
{
    // Both zero marks a card never graded. It must be caught first, since the formulas below
    // divide by stability.
    if (card.difficulty == 0 && card.stability == 0)
        return {clamp(initDifficulty(g), 1, 10), initStability(g)};
    const double d = card.difficulty;
    const double s = card.stability;
    const double r = retrievability(t, s);
    double newS;
    if (t == 0) {
        newS = shortTermStability(s, g);
    } else if (g == 1) {
        const double floor = round8(s / std::exp(kW[17] * kW[18]));
        // The forgetting formula is the upper bound here, so a lapse yields the smaller of it and
        // s / 1.05, but at least kMinStability.
        newS = clamp(floor, kMinStability, forgetStability(d, s, r));
    } else {
        newS = recallStability(d, s, r, g);
    }
    return {nextDifficulty(d, g), newS};
}

int nextIntervalDays(double stability)
{
    return int(std::min(std::max(1.0, jsRound(stability * intervalModifier())),
                        double(kMaximumIntervalDays)));
}

struct Step
{
    int minutes; // 0: no step, the card graduates to Review
    int nextStep;
};

// The (re)learning step a grade leads to from step current of a card in state.
template <std::size_t N>
Step stepFor(const std::array<int, N> &steps, FsrsState state, int current, int g)
{
    // An index past the last step graduates the card whatever the grade.
    if (current >= int(N))
        return {0, 0};
    if (state == FsrsState::Review)
        return g == 1 ? Step{steps[std::max(0, current)], 0} : Step{0, 0};
    switch (g) {
    case 1:
        return {steps[0], 0};
    case 2:
        // Hard stays on its step. Two steps give the mean of the first two, (1 + 10) / 2 = 5.5,
        // rounded to 6 minutes; a single step of 10 gives 15.
        return {N == 1 ? int(jsRound(steps[0] * 1.5)) : int(jsRound((steps[0] + steps[1]) / 2.0)),
                current};
    case 3:
        // From step 0 Good leads to the 10 minute step; from the last step it graduates.
        return current + 1 < int(N) ? Step{steps[current + 1], current + 1} : Step{0, 0};
    default:
        return {0, 0};
    }
}

Step learningStep(FsrsState state, int current, int g)
{
    if (state == FsrsState::Review || state == FsrsState::Relearning)
        return stepFor(kRelearningStepsMinutes, state, current, g);
    return stepFor(kLearningStepsMinutes, state, current, g);
}

// Schedules next by the steps (a card not in Review), or graduates it to Review.
void applySteps(FsrsCard *next, FsrsState from, int currentStep, int g, FsrsState toState,
                std::int64_t nowMs)
{
    // The caller must have stored the new stability in next already, because graduating computes
    // the interval from it.
    const Step step = learningStep(from, currentStep, g);
    if (step.minutes > 0) {
        next->learningStep = step.nextStep;
        next->scheduledDays = 0;
        next->state = toState;
        next->dueMs = nowMs + step.minutes * kMinuteMs;
    } else {
        next->state = FsrsState::Review;
        next->learningStep = 0;
        next->scheduledDays = nextIntervalDays(next->stability);
        next->dueMs = nowMs + next->scheduledDays * kDayMs;
    }
}

} // namespace

FsrsCard fsrsNext(const FsrsCard &card, FsrsGrade grade, std::int64_t nowMs)
{
    const int g = int(grade);
    const int t = card.state != FsrsState::New && card.lastReviewMs
                      ? calendarDaysBetween(*card.lastReviewMs, nowMs)
                      : 0;
    FsrsCard next = card;
    next.lastReviewMs = nowMs;
    next.elapsedDays = t;
    next.reps = card.reps + 1;

    // New, Learning and Relearning cards go by the steps. A new card enters Learning; the others
    // keep their state until they graduate.
    if (card.state != FsrsState::Review) {
        const Memory m = nextMemory(card, t, g);
        next.difficulty = m.difficulty;
        next.stability = m.stability;
        applySteps(&next, card.state, card.learningStep, g,
                   card.state == FsrsState::New ? FsrsState::Learning : card.state, nowMs);
        return next;
    }

    // A lapse: relearning from the first step.
    if (g == 1) {
        const Memory m = nextMemory(card, t, 1);
        next.difficulty = m.difficulty;
        next.stability = m.stability;
        applySteps(&next, card.state, card.learningStep, 1, FsrsState::Relearning, nowMs);
        next.lapses = card.lapses + 1;
        return next;
    }
    // Recalled: the intervals of Hard, Good and Easy are kept in order, Hard <= Good < Easy.
    std::array<Memory, 3> memory;
    // Slot i holds the outcome of grade i + 2, hence the g - 2 below.
    for (int i = 0; i < 3; ++i)
        memory[i] = nextMemory(card, t, i + 2);
    int hard = nextIntervalDays(memory[0].stability);
    int good = nextIntervalDays(memory[1].stability);
    // Raw intervals of 5, 4 and 4 days become 4, 5 and 6: Hard is cut to Good, then Good and Easy
    // are each pushed a day past the one before. Only the days shift; the stored stability stays
    // as computed.
    hard = std::min(hard, good);
    good = std::max(good, hard + 1);
    const int easy = std::max(nextIntervalDays(memory[2].stability), good + 1);
    const int days = g == 2 ? hard : g == 3 ? good : easy;
    next.difficulty = memory[g - 2].difficulty;
    next.stability = memory[g - 2].stability;
    next.state = FsrsState::Review;
    next.learningStep = 0;
    next.scheduledDays = days;
    next.dueMs = nowMs + days * kDayMs;
    return next;
}
