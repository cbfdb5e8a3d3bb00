// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <utility>
#include <vector>

// Dynamic time warping of two sequences of feature rows (row-major, `width` values a row) by
// Euclidean distance, with the symmetric step pattern (a diagonal step costs twice the local
// distance, a horizontal or vertical one once), from (0, 0) to (n - 1, m - 1).
// bandFraction > 0 keeps the path within that fraction of the longer sequence of the straight
// line between the corners (Sakoe-Chiba band, widened to always hold that line); 0 = no band.
// Time and memory O(n m) without a band. Reentrant.
struct DtwAlignment
{
    std::vector<std::pair<int, int>> path; // (row in a, row in b), both non-decreasing
    double meanCost = 0;                   // total cost / (n + m): comparable across lengths
};

class DtwAligner
{
public:
    // Empty alignment when either sequence is empty.
    static DtwAlignment align(const std::vector<float> &a, int aRows, const std::vector<float> &b,
                              int bRows, int width, double bandFraction = 0);
};
