// The ratings of a league, fitted to outcomes drawn from known strengths:
// the fit finds them within its own intervals, and those intervals hold the
// truth about as often as a 95% interval should.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "tronk.h"

namespace {

// Elo ratings with a mean of 1500, as the fit reports them.
const std::vector<double> TRUTH = {1250, 1420, 1500, 1530, 1800};

// A uniform number in [0, 1) from the engine's bits, the same on every library.
double uniform(std::mt19937_64& rng) {
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Points of a against b in one meeting: a wins, draws or loses so that its
// expected score is the model's, with draws half as likely as the rarer result.
double meeting(std::mt19937_64& rng, double elo_a, double elo_b) {
    const double q = 1 / (1 + std::pow(10.0, (elo_b - elo_a) / 400));
    const double draw = std::min(q, 1 - q) / 2, u = uniform(rng);
    if (u < q - draw / 2) return 1;
    return u < q + draw / 2 ? 0.5 : 0;
}

// A league where pairs meet unequally often (some a dozen times, some 300),
// as when not every pair is drawn alike.
tk::league drawn_league(std::mt19937_64& rng) {
    tk::league l;
    for (std::size_t a = 0; a < TRUTH.size(); ++a)
        for (std::size_t b = a + 1; b < TRUTH.size(); ++b)
            for (std::size_t k = 0; k < 12 + 96 * ((a * 3 + b) % 4); ++k)
                tk::add_meeting(l, a, b, meeting(rng, TRUTH[a], TRUTH[b]));
    return l;
}

TEST(Ratings, FitFindsKnownStrengthsWithinItsIntervals) {
    std::mt19937_64 rng(26);
    const std::vector<tk::rating> r = tk::fit_ratings(drawn_league(rng));
    ASSERT_EQ(r.size(), TRUTH.size());
    double mean = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        mean += r[i].elo / static_cast<double>(r.size());
        EXPECT_LT(r[i].low, r[i].elo);
        EXPECT_GT(r[i].high, r[i].elo);
        EXPECT_GT(TRUTH[i], r[i].low) << "tronk " << i;
        EXPECT_LT(TRUTH[i], r[i].high) << "tronk " << i;
        EXPECT_LT(r[i].high - r[i].low, 250) << "tronk " << i;
    }
    EXPECT_NEAR(mean, 1500, 1e-6);
    for (std::size_t i = 1; i < r.size(); ++i)
        EXPECT_LT(r[i - 1].elo, r[i].elo);
}

TEST(Ratings, IntervalsHoldTheTruthNineteenTimesInTwenty) {
    std::mt19937_64 rng(1500);
    int misses = 0, intervals = 0;
    for (int league = 0; league < 200; ++league)
        for (std::size_t i = 0; const tk::rating& x : tk::fit_ratings(drawn_league(rng))) {
            misses += TRUTH[i] < x.low || TRUTH[i] > x.high;
            ++intervals;
            ++i;
        }
    const double missed = static_cast<double>(misses) / intervals;
    std::printf("95%% intervals missed the truth %.1f%% of the time\n", 100 * missed);
    EXPECT_GT(missed, 0.02);
    EXPECT_LT(missed, 0.09);
}

// Edge cases: one tronk that never loses stays finite and on top; a league of
// draws only rates everyone alike; a pair that never met is still rated through others.
TEST(Ratings, UnbeatenDrawnAndUnmetTronks) {
    tk::league unbeaten;
    for (int k = 0; k < 20; ++k) {
        tk::add_meeting(unbeaten, 0, 1, 1);
        tk::add_meeting(unbeaten, 1, 2, k % 2);
    }
    const std::vector<tk::rating> u = tk::fit_ratings(unbeaten);
    EXPECT_TRUE(std::isfinite(u[0].elo) && std::isfinite(u[0].high));
    EXPECT_GT(u[0].low, u[1].elo);
    EXPECT_NEAR(u[1].elo, u[2].elo, 10); // even with each other, apart from the prior's pull

    tk::league drawn;
    for (int k = 0; k < 10; ++k)
        for (std::size_t a = 0; a < 3; ++a)
            tk::add_meeting(drawn, a, (a + 1) % 3, 0.5);
    for (const tk::rating& x : tk::fit_ratings(drawn))
        EXPECT_NEAR(x.elo, 1500, 1e-6);
}

} // namespace
