// SPDX-License-Identifier: GPL-3.0-or-later
#include "dtwaligner.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// Fills a table with the cheapest cost of reaching each pair of rows, noting the step that led
// there, then walks the steps back from the last pair to the first and reverses them into the
// path. Rows are filled in order because a cell reads its neighbours above, to the left and on the
// diagonal. The caller must supply at least aRows * width and bRows * width values, as sizes are
// not checked.
DtwAlignment DtwAligner::align(const std::vector<float> &a, int aRows, const std::vector<float> &b,
                               int bRows, int width, double bandFraction)
{
    DtwAlignment result;
    if (aRows <= 0 || bRows <= 0)
        return result;
    const std::size_t n = std::size_t(aRows);
    const std::size_t m = std::size_t(bRows);
    constexpr float kUnreached = std::numeric_limits<float>::infinity();
    // Cells outside the band stay infinite, and infinity plus a distance never passes the strict
    // comparisons below, so no step comes from them.
    std::vector<float> cost(n * m, kUnreached);
    // 0 diagonal, 1 from (i - 1, j), 2 from (i, j - 1)
    std::vector<std::uint8_t> from(n * m, 0);
    const double band = bandFraction > 0 ? bandFraction * double(std::max(n, m)) : 0;

    for (std::size_t i = 0; i < n; ++i) {
        std::size_t jFrom = 0;
        std::size_t jTo = m - 1;
        if (band > 0) {
            // The straight line's j at row i, and the rows either side so the band stays
            // connected however steep the line is.
            const double centre = n == 1 ? 0 : double(i) * double(m - 1) / double(n - 1);
            // The centre moves about m / n columns per row, so the reach must grow with it: 10
            // rows against 100 move it by 11 a row.
            const double reach = band + double(m) / double(n) + 1;
            jFrom = std::size_t(std::max(0.0, std::floor(centre - reach)));
            jTo = std::size_t(std::min(double(m - 1), std::ceil(centre + reach)));
        }
        const float *ra = a.data() + i * std::size_t(width);
        for (std::size_t j = jFrom; j <= jTo; ++j) {
            const float *rb = b.data() + j * std::size_t(width);
            float d2 = 0;
            for (int w = 0; w < width; ++w) {
                const float diff = ra[w] - rb[w];
                d2 += diff * diff;
            }
            const float d = std::sqrt(d2);
            const std::size_t at = i * m + j;
            // The first cell has no predecessor; its distance counts once and seeds the other
            // costs.
            if (i == 0 && j == 0) {
                cost[at] = d;
                continue;
            }
            float best = kUnreached;
            std::uint8_t step = 0;
            // The comparisons are strict, so on a tie the diagonal wins, then the step in i.
            if (i > 0 && j > 0 && cost[at - m - 1] + 2 * d < best) {
                best = cost[at - m - 1] + 2 * d;
                step = 0;
            }
            if (i > 0 && cost[at - m] + d < best) {
                best = cost[at - m] + d;
                step = 1;
            }
            if (j > 0 && cost[at - 1] + d < best) {
                best = cost[at - 1] + d;
                step = 2;
            }
            cost[at] = best;
            from[at] = step;
        }
    }

    // With distance 1 everywhere, 3 rows against 3 cost 1 + 2 + 2 = 5, giving 5 / 6.
    result.meanCost = double(cost[n * m - 1]) / double(n + m);
    std::size_t i = n - 1;
    std::size_t j = m - 1;
    result.path.emplace_back(int(i), int(j));
    while (i > 0 || j > 0) {
        // On an edge only one index can still fall, so the edge decides before the table and
        // neither unsigned index drops below 0.
        const std::uint8_t step = (i == 0) ? 2 : (j == 0) ? 1 : from[i * m + j];
        if (step == 0) {
            --i;
            --j;
        } else if (step == 1) {
            --i;
        } else {
            --j;
        }
        result.path.emplace_back(int(i), int(j));
    }
    std::reverse(result.path.begin(), result.path.end());
    return result;
}
