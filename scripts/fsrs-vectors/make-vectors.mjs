// SPDX-License-Identifier: GPL-3.0-or-later
// Writes tests/review/fsrs-vectors.json: review histories scheduled by ts-fsrs, the reference
// FSRS implementation, at its default parameters (FSRS-6, desired retention 0.9, learning steps
// 1m 10m, relearning step 10m, fuzz off). The C++ scheduler must reproduce every card state.
//   cd scripts/fsrs-vectors && npm ci && node make-vectors.mjs
// The histories come from a fixed seed, so a run gives the same file every time.
import { writeFileSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { fsrs, generatorParameters, createEmptyCard, State } from 'ts-fsrs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'tests', 'review', 'fsrs-vectors.json');
const tsFsrsVersion = JSON.parse(
    readFileSync(join(here, 'node_modules', 'ts-fsrs', 'package.json'), 'utf8')).version;

const params = generatorParameters({ enable_fuzz: false });
if (params.w.length !== 21)
    throw new Error(`ts-fsrs ${tsFsrsVersion} is not FSRS-6: ${params.w.length} weights`);
const scheduler = fsrs(params);

// mulberry32: a small seeded generator, so the histories never change between runs.
function rng(seed) {
    let a = seed >>> 0;
    return () => {
        a = (a + 0x6d2b79f5) >>> 0;
        let t = a;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}
const random = rng(20260417);
const pick = (items) => items[Math.floor(random() * items.length)];
const between = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));

const MINUTE = 60 * 1000;
const DAY = 24 * 60 * MINUTE;

// When the next review happens, relative to the card's due time and its last review.
function nextReviewTime(card, now) {
    const due = card.due.getTime();
    switch (pick(['onTime', 'onTime', 'late', 'early', 'sameMinute', 'sameDay', 'longGap',
                  'justAfterMidnight'])) {
    case 'onTime': return Math.max(now, due) + between(0, 90) * 1000;
    case 'late': return Math.max(now, due) + between(1, 40) * DAY + between(0, 3600) * 1000;
    case 'early': return now + Math.max(0, Math.floor((due - now) * random()));
    case 'sameMinute': return now + between(0, 59) * 1000 + between(0, 999);
    case 'sameDay': return now + between(1, 300) * MINUTE;
    case 'longGap': return now + between(200, 3000) * DAY + between(0, 86399) * 1000;
    case 'justAfterMidnight': {
        // A few minutes past the next UTC midnight: one calendar day, however few hours.
        const midnight = (Math.floor(now / DAY) + 1) * DAY;
        return midnight + between(0, 10) * MINUTE + between(0, 59) * 1000;
    }
    }
}

function gradeFor(profile) {
    const r = random();
    // Weights of Again, Hard, Good, Easy per learner profile.
    const weights = {
        typical: [0.15, 0.15, 0.55, 0.15],
        struggling: [0.45, 0.3, 0.2, 0.05],
        easy: [0.05, 0.05, 0.4, 0.5],
        uniform: [0.25, 0.25, 0.25, 0.25],
    }[profile];
    let sum = 0;
    for (let g = 0; g < 4; ++g) {
        sum += weights[g];
        if (r < sum)
            return g + 1;
    }
    return 4;
}

const stateName = (s) => State[s];
const snapshot = (card) => ({
    state: stateName(card.state),
    stability: card.stability,
    difficulty: card.difficulty,
    dueMs: card.due.getTime(),
    lastReviewMs: card.last_review ? card.last_review.getTime() : null,
    elapsedDays: card.elapsed_days,
    scheduledDays: card.scheduled_days,
    reps: card.reps,
    lapses: card.lapses,
    learningStep: card.learning_steps,
});

const histories = [];
const profiles = ['typical', 'struggling', 'easy', 'uniform'];
for (let h = 0; h < 64; ++h) {
    const profile = profiles[h % profiles.length];
    // Start anywhere from 2001 to 2033, at any time of day and millisecond.
    let now = Date.UTC(2001, 0, 1) + between(0, 12000) * DAY + between(0, DAY - 1);
    let card = createEmptyCard(new Date(now));
    const created = now;
    const reviews = [];
    const count = between(4, 30);
    for (let i = 0; i < count; ++i) {
        if (i > 0)
            now = nextReviewTime(card, now);
        const grade = gradeFor(profile);
        card = scheduler.next(card, new Date(now), grade).card;
        reviews.push({ nowMs: now, grade, after: snapshot(card) });
    }
    histories.push({ profile, createdMs: created, reviews });
}

const vectors = {
    generator: 'scripts/fsrs-vectors/make-vectors.mjs',
    tsFsrsVersion,
    parameters: {
        w: params.w,
        requestRetention: params.request_retention,
        maximumInterval: params.maximum_interval,
        learningSteps: params.learning_steps,
        relearningSteps: params.relearning_steps,
        enableFuzz: params.enable_fuzz,
        enableShortTerm: params.enable_short_term,
    },
    histories,
};
writeFileSync(out, JSON.stringify(vectors, null, 1) + '\n');
const total = histories.reduce((n, history) => n + history.reviews.length, 0);
console.log(`${out}: ${histories.length} histories, ${total} reviews, ts-fsrs ${tsFsrsVersion}`);
