// Ratings for a league: one number per tronk fitted to every pairwise
// outcome of every battle, so that tronks which met each other unequally
// often are still put on one scale.
//
// The model is Bradley-Terry: tronk i beats tronk j with probability
// s_i / (s_i + s_j). A draw counts as half a win for each. The strengths are
// found by the minorise-maximise iteration, which climbs the likelihood at
// every step; their uncertainty comes from the inverse of the Fisher
// information. Every tronk also plays one drawn game against a tronk of
// strength 1, so that an unbeaten (or never winning) tronk keeps a finite
// rating; against real numbers of battles its pull is negligible. The
// natural-log strengths are put on the Elo scale (400 points for a tenfold
// strength) and shifted to a mean of 1500.
#include "tronk.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace tk {

namespace {

constexpr double ELO_MEAN = 1500;
constexpr double ELO_PER_NEPER = 400 / std::numbers::ln10; // Elo points per unit of ln strength
constexpr double Z95 = 1.959963985; // normal quantile of a two-sided 95% interval
constexpr double PRIOR_GAMES = 1;   // drawn games against a tronk of strength 1
constexpr int MAX_STEPS = 20000;    // iterations of the fit, at most
constexpr double SETTLED = 1e-10;   // largest relative change of a settled strength

using matrix = std::vector<std::vector<double>>;

// One step of the iteration: s_i = points_i / sum_j meetings_ij / (s_i + s_j),
// the prior included; returns the largest relative change.
double mm_step(const league& l, std::vector<double>& s) {
    const std::size_t n = s.size();
    double change = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double won = PRIOR_GAMES / 2, sum = PRIOR_GAMES / (s[i] + 1);
        for (std::size_t j = 0; j < n; ++j) {
            won += l.points[i][j];
            if (l.met[i][j] > 0) sum += l.met[i][j] / (s[i] + s[j]);
        }
        const double next = won / sum;
        change = std::max(change, std::abs(next - s[i]) / s[i]);
        s[i] = next;
    }
    return change;
}

std::vector<double> strengths(const league& l) {
    std::vector<double> s(l.met.size(), 1.0);
    for (int k = 0; k < MAX_STEPS && mm_step(l, s) > SETTLED; ++k) {
    }
    return s;
}

// The Fisher information of the natural-log strengths.
matrix information(const league& l, const std::vector<double>& s) {
    const std::size_t n = s.size();
    matrix h(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        const double q0 = s[i] / (s[i] + 1);
        h[i][i] += PRIOR_GAMES * q0 * (1 - q0);
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i || l.met[i][j] <= 0) continue;
            const double q = s[i] / (s[i] + s[j]), v = l.met[i][j] * q * (1 - q);
            h[i][i] += v;
            h[i][j] -= v;
        }
    }
    return h;
}

// The inverse of a symmetric positive definite matrix, by Gauss-Jordan
// elimination (its pivots are never zero).
matrix inverse(matrix a) {
    const std::size_t n = a.size();
    matrix inv(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        inv[i][i] = 1;
    for (std::size_t c = 0; c < n; ++c) {
        const double pivot = a[c][c];
        for (std::size_t k = 0; k < n; ++k) {
            a[c][k] /= pivot;
            inv[c][k] /= pivot;
        }
        for (std::size_t r = 0; r < n; ++r) {
            const double f = a[r][c];
            if (r == c || f == 0) continue;
            for (std::size_t k = 0; k < n; ++k) {
                a[r][k] -= f * a[c][k];
                inv[r][k] -= f * inv[c][k];
            }
        }
    }
    return inv;
}

// Variance of x_i - mean(x) for every i, from the covariance c of x.
std::vector<double> centred_variances(const matrix& c) {
    const std::size_t n = c.size();
    const double nn = static_cast<double>(n);
    std::vector<double> row(n, 0.0), v(n);
    double all = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            row[i] += c[i][j];
        all += row[i];
    }
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::max(0.0, c[i][i] - 2 * row[i] / nn + all / (nn * nn));
    return v;
}

} // namespace

void add_meeting(league& l, std::size_t a, std::size_t b, double points_of_a) {
    const std::size_t n = std::max({l.met.size(), a + 1, b + 1});
    l.met.resize(n);
    l.points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        l.met[i].resize(n, 0.0);
        l.points[i].resize(n, 0.0);
    }
    l.met[a][b] += 1;
    l.met[b][a] += 1;
    l.points[a][b] += points_of_a;
    l.points[b][a] += 1 - points_of_a;
}

std::vector<rating> fit_ratings(const league& l) {
    const std::vector<double> s = strengths(l);
    const std::size_t n = s.size();
    std::vector<double> log_s(n);
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) {
        log_s[i] = std::log(s[i]);
        mean += log_s[i] / static_cast<double>(n);
    }
    const std::vector<double> var = centred_variances(inverse(information(l, s)));
    std::vector<rating> r(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double elo = ELO_MEAN + ELO_PER_NEPER * (log_s[i] - mean);
        const double half = Z95 * ELO_PER_NEPER * std::sqrt(var[i]);
        r[i] = {elo, elo - half, elo + half};
    }
    return r;
}

} // namespace tk
