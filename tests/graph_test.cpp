// The arena on the headless screen: setup geometry, motion and power, contact,
// shells and explosions, the scanner, the panel meters and the random numbers
// that tones draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pc.h"
#include "support.h"
#include "tronk.h"

using namespace tk;

namespace {

constexpr float OFF = -9.0e9F;

// Starts the headless PC once per process (ctest gives every test its own).
bool start_pc(pc::Adapter adapter) {
    static std::optional<pc::Adapter> started;
    if (!started) {
        pc::detach_stdin();
        pc::capture_transcript(true);
        pc::Config cfg;
        cfg.adapter = adapter;
        cfg.headless = true;
        pc::start(cfg);
        started = adapter;
    }
    return *started == adapter;
}

// A fresh arena of n running slots through the real setup, pauses off.
bool setup(int n, pc::Adapter adapter = pc::Adapter::vga, unsigned seed = 1) {
    if (!start_pc(adapter)) return false;
    reset_battle();
    pausestatus = 0;
    soundstatus = 0;
    no_of_progs = static_cast<std::int16_t>(n);
    for (int i = 0; i < MAX_PROGS; ++i) {
        running[i] = i < n ? 1 : 0;
        std::snprintf(robotdata[i].name, sizeof robotdata[i].name, "T%d.TRK", i);
    }
    pc::srand(seed);
    init_robots();
    return true;
}

float sx(float x) {
    return static_cast<float>(static_cast<double>(x) * xconv + left_border);
}
float sy(float y) {
    return static_cast<float>(static_cast<double>(y) * yconv + top_border);
}

// Puts the tronks at the given points (as if they had stood there all along).
void arrange(const std::vector<std::pair<float, float>>& at) {
    for (std::size_t i = 0; i < at.size(); ++i)
        xdrawshape(sx(robotdata[i].oldx), sy(robotdata[i].oldy), robotdata[i].shape);
    for (std::size_t i = 0; i < at.size(); ++i) {
        robot& r = robotdata[i];
        r.xpos() = r.oldx = at[i].first;
        r.ypos() = r.oldy = at[i].second;
        ASSERT_EQ(xdrawshape(sx(r.oldx), sy(r.oldy), r.shape), 0) << "tronk " << i;
    }
}

void turn(int slot) {
    curr_prog = static_cast<std::int16_t>(slot);
    draw_robots();
}

// Slot `slot` fires along `aim`, as its SHOT assignment does.
void fire(int slot, float aim, float range) {
    curr_prog = static_cast<std::int16_t>(slot);
    robotdata[slot].aim() = aim;
    tk::fire(range);
}

// Whether pixel (x, y) lies under the picture of one of the first n tronks.
bool under_tronk(int x, int y, int n) {
    for (int i = 0; i < n; ++i) {
        const int ix = static_cast<int>(sx(robotdata[i].oldx) - xsize / 2);
        const int iy = static_cast<int>(sy(robotdata[i].oldy) - ysize / 2);
        if (x >= ix && x <= ix + xsize && y >= iy && y <= iy + ysize) return true;
    }
    return false;
}

std::vector<std::uint8_t> screen() {
    const std::uint8_t* p = pc::screen_pixels();
    return {p, p + static_cast<std::size_t>(pc::getmaxx() + 1) * (pc::getmaxy() + 1)};
}

// The arena part of two screens (the panel at the right left out) is equal.
::testing::AssertionResult same_arena(const std::vector<std::uint8_t>& a,
                                      const std::vector<std::uint8_t>& b) {
    const std::size_t w = static_cast<std::size_t>(pc::getmaxx()) + 1;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (k % w <= right_border && a[k] != b[k])
            return ::testing::AssertionFailure() << "pixel " << k % w << "," << k / w;
    return ::testing::AssertionSuccess();
}

// Colours of row y from column x0 to x1.
std::vector<int> row(int y, int x0, int x1) {
    std::vector<int> v;
    for (int x = x0; x <= x1; ++x)
        v.push_back(pc::getpixel(x, y));
    return v;
}

// How many numbers were drawn since pc::srand(seed): finds the generator's
// next three values in the seed's sequence.
int draws_since(unsigned seed) {
    const int next[3] = {pc::rand(), pc::rand(), pc::rand()};
    pc::srand(seed);
    std::vector<int> seq(1003);
    for (int& v : seq)
        v = pc::rand();
    for (int k = 0; k < 1000; ++k)
        if (seq[k] == next[0] && seq[k + 1] == next[1] && seq[k + 2] == next[2]) return k;
    return -1;
}

// ---- Setup --------------------------------------------------------------

TEST(ArenaSetup, VgaGeometryAndVariables) {
    ASSERT_TRUE(setup(3));
    EXPECT_EQ(Graphdriver, pc::VGA);
    EXPECT_EQ(top_border, 6);
    EXPECT_EQ(bottom_border, 473);
    EXPECT_EQ(left_border, 6);
    EXPECT_EQ(right_border, 497);
    EXPECT_FLOAT_EQ(xconv, 0.982F);
    EXPECT_FLOAT_EQ(yconv, 0.934F);
    EXPECT_EQ(xsize, 15);
    EXPECT_EQ(ysize, 15);
    EXPECT_EQ(meterwidth, 80);
    EXPECT_EQ(expdiv, static_cast<float>(std::exp(2.0)));
    EXPECT_EQ(curr_prog, no_of_progs);
    EXPECT_EQ(pc::getcolor(), 15);

    const char* names[] = {"XPOS", "YPOS", "DMGE", "POWR", "XVEL", "YVEL", "AIM", "SHOT"};
    for (int i = 0; i < 3; ++i) {
        const robot& r = robotdata[i];
        EXPECT_EQ(r.textx, 524);
        EXPECT_EQ(r.texty, 6 + 47 * i);
        EXPECT_EQ(r.dmgey, r.texty + 8);
        EXPECT_EQ(r.powry, r.texty + 16);
        EXPECT_EQ(r.opowrx, 524);
        variable* v = variables[i];
        for (const char* n : names) {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v->name, n);
            v = v->next;
        }
        EXPECT_EQ(r.powr(), 100.0F);
        EXPECT_EQ(r.oldx, r.xpos());
        EXPECT_GE(r.xpos(), 10);
        EXPECT_LE(r.ypos(), 489);
        EXPECT_EQ(r.xpos(), std::trunc(r.xpos()));
    }
}

TEST(ArenaSetup, VgaFramePanelAndPrompt) {
    ASSERT_TRUE(setup(3));
    for (int i = 0; i < 3; ++i) {
        const robot& r = robotdata[i];
        // Scale: black line at texty + 12, ticks two pixels up and down.
        const int yr = r.texty + 12;
        for (int x = 524; x <= 604; ++x)
            EXPECT_EQ(pc::getpixel(x, yr), 0) << x;
        for (int x : {524, 544, 564, 584, 604}) {
            EXPECT_EQ(pc::getpixel(x, yr - 2), 0) << x;
            EXPECT_EQ(pc::getpixel(x, yr + 2), 0) << x;
            EXPECT_EQ(pc::getpixel(x, yr - 3), 15) << x;
        }
        EXPECT_EQ(pc::getpixel(534, yr - 2), 15);
        // Icon: a black square (white letter) from column 503 at the name row.
        EXPECT_EQ(pc::getpixel(503, r.texty), 0);
        EXPECT_EQ(pc::getpixel(518, r.texty + 15), 0);
        EXPECT_EQ(pc::getpixel(502, r.texty), 15);
        EXPECT_EQ(pc::getpixel(519, r.texty), 15);
    }
    // The bump image has two rows of "##" on this adapter.
    bool second_row = false;
    for (std::size_t k = 4 + 8 * (xsize + 1); k < bump.size(); ++k)
        second_row |= bump[k] != 0;
    EXPECT_TRUE(second_row);
    // Frame: white margins and panel, black arena; the unused entries stay white.
    EXPECT_EQ(pc::getpixel(0, 0), 15);
    EXPECT_EQ(pc::getpixel(3, 200), 15);
    EXPECT_EQ(pc::getpixel(6, 6), 15);
    EXPECT_EQ(pc::getpixel(7, 7), 0);
    EXPECT_EQ(pc::getpixel(498, 300), 15);
    EXPECT_EQ(pc::getpixel(639, 479), 15);
    EXPECT_EQ(pc::getpixel(510, 6 + 47 * 3 + 7), 15);
    // Every tronk stands drawn at its place; the prompt left nothing behind.
    for (int i = 0; i < 3; ++i) {
        const robot& r = robotdata[i];
        EXPECT_EQ(pc::getpixel(static_cast<int>(sx(r.oldx)) - 7, static_cast<int>(sy(r.oldy)) - 7),
                  15);
    }
    for (int x = 129; x <= 129 + 232; ++x) {
        if (!under_tronk(x, 239, 3)) {
            EXPECT_EQ(pc::getpixel(x, 239), 0) << x;
        }
    }
}

TEST(ArenaSetup, RandomNumbersBurstFirstThenPositions) {
    ASSERT_TRUE(setup(2, pc::Adapter::vga, 99));
    pc::srand(99);
    for (int k = 0; k < 120; ++k)
        pc::rand();
    // Slot 0's first spot is always free: nothing else stands in the arena yet.
    const float x0 = static_cast<float>(pc::rand() % 480 + 10);
    const float y0 = static_cast<float>(pc::rand() % 480 + 10);
    EXPECT_EQ(robotdata[0].xpos(), x0);
    EXPECT_EQ(robotdata[0].ypos(), y0);
}

TEST(ArenaSetup, PlacementRetriesOnOverlap) {
    // Find a seed whose second tronk first lands on the first one.
    for (unsigned seed = 1; seed < 200000; ++seed) {
        pc::srand(seed);
        for (int k = 0; k < 120; ++k)
            pc::rand();
        int v[4];
        for (int& x : v)
            x = pc::rand() % 480 + 10;
        if (std::abs(v[0] - v[2]) < 10 && std::abs(v[1] - v[3]) < 10) {
            ASSERT_TRUE(setup(2, pc::Adapter::vga, seed));
            const robot& b = robotdata[1];
            EXPECT_FALSE(b.xpos() == v[2] && b.ypos() == v[3]);
            EXPECT_EQ(b.oldx, b.xpos());
            EXPECT_EQ(b.oldy, b.ypos());
            EXPECT_GT(std::max(std::abs(b.xpos() - robotdata[0].xpos()) * xconv,
                               std::abs(b.ypos() - robotdata[0].ypos()) * yconv),
                      15);
            return;
        }
    }
    FAIL() << "no seed with an overlapping first spot";
}

TEST(ArenaSetup, CgaTwoHundredRows) {
    ASSERT_TRUE(setup(2, pc::Adapter::cga));
    EXPECT_EQ(Graphdriver, pc::CGA);
    EXPECT_EQ(pc::getmaxy(), 199);
    EXPECT_EQ(top_border, 2);
    EXPECT_EQ(bottom_border, 197);
    EXPECT_FLOAT_EQ(left_border, static_cast<float>(2 / AspectRatio));
    EXPECT_EQ(ysize, static_cast<int>(15 * AspectRatio + 0.5));
    EXPECT_EQ(robotdata[1].texty, 19 + 2);
    EXPECT_EQ(robotdata[0].textx, static_cast<int>(right_border + 2.0 * left_border + xsize));
    ASSERT_EQ(bump.size(), static_cast<std::size_t>(shapesize));
    // Nothing of the images was left on the arena.
    for (int y = 3; y < 20; ++y)
        for (int x = 6; x < 20; ++x) {
            if (!under_tronk(x, y, 2)) {
                EXPECT_EQ(pc::getpixel(x, y), 0) << x << "," << y;
            }
        }
}

TEST(ArenaSetup, EgaBumpHasSecondRow) {
    ASSERT_TRUE(setup(2, pc::Adapter::ega));
    EXPECT_EQ(Graphdriver, pc::EGA);
    EXPECT_EQ(pc::getmaxy(), 349);
    EXPECT_EQ(top_border, 4);
    bool second_row = false;
    for (std::size_t k = 4 + 8 * (xsize + 1); k < bump.size(); ++k)
        second_row |= bump[k] != 0;
    EXPECT_TRUE(second_row);
    // The part of the second row below the image was cleared from the arena.
    for (int y = 5; y < 16; ++y)
        for (int x = 6; x < 16; ++x) {
            if (!under_tronk(x, y, 2)) {
                EXPECT_EQ(pc::getpixel(x, y), 0) << x << "," << y;
            }
        }
}

// ---- Motion -----------------------------------------------------------------

TEST(ArenaMotion, FromRestAtFullSpeed) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {400, 400}});
    robot& t = robotdata[0];
    t.xvel() = 200;
    const float cx[] = {40, 80, 120, 160, 200, 200};
    const float x[] = {102, 106, 112, 120, 130, 140};
    const float p[] = {99.7F, 99.4F, 99.1F, 98.8F, 98.5F, 98.2F};
    for (int k = 0; k < 6; ++k) {
        turn(0);
        EXPECT_EQ(t.cxvel, cx[k]) << k;
        EXPECT_EQ(t.xpos(), x[k]) << k;
        EXPECT_EQ(t.oldx, x[k]) << k;
        EXPECT_NEAR(t.powr(), p[k], 2e-5) << k;
        if (k == 0) {
            EXPECT_EQ(t.powr(), 99.69999694824219F);
        }
    }
    EXPECT_EQ(t.dmge(), 0);
    // The picture moved with it: the old spot is black, the new one drawn.
    EXPECT_EQ(xdrawshape(sx(100), sy(100), t.shape), 0);
    xdrawshape(sx(100), sy(100), t.shape);
    EXPECT_NE(xdrawshape(sx(140), sy(100), t.shape), 0);
    xdrawshape(sx(140), sy(100), t.shape);
}

TEST(ArenaMotion, SpeedLimitAndReversal) {
    ASSERT_TRUE(setup(2));
    arrange({{250, 250}, {50, 450}});
    robot& t = robotdata[0];
    t.xvel() = 1000;
    t.yvel() = -1000;
    turn(0);
    EXPECT_EQ(t.xvel(), 200);
    EXPECT_EQ(t.yvel(), -200);
    t.cxvel = 200;
    t.yvel() = t.cyvel = 0;
    t.xvel() = -200;
    t.powr() = 100;
    int turns = 0;
    while (t.cxvel != -200 && turns < 20) {
        turn(0);
        ++turns;
    }
    EXPECT_EQ(turns, 10);
}

TEST(ArenaMotion, PowerCosts) {
    struct Case {
        float vx, vy;
        double cost;
    };
    ASSERT_TRUE(setup(2));
    for (Case c :
         {Case{0, 0, 0.0541}, Case{200, 0, 0.4}, Case{200, 200, 0.9159}, Case{-200, 0, 0.4}}) {
        arrange({{250, 250}, {50, 450}});
        robot& t = robotdata[0];
        t.xvel() = c.vx;
        t.yvel() = c.vy;
        t.cxvel = t.cyvel = 0;
        t.powr() = 50;
        turn(0);
        EXPECT_NEAR(t.powr(), 50 - c.cost + 0.1, 1e-4) << c.vx << "," << c.vy;
    }
    // Not enough power: the commands drop to 0, nothing is charged, the
    // tronk still moves by its current velocity.
    arrange({{250, 250}, {50, 450}});
    robot& t = robotdata[0];
    t.xvel() = 200;
    t.yvel() = 0;
    t.cxvel = t.cyvel = 0;
    t.powr() = 0.3F;
    turn(0);
    EXPECT_EQ(t.xvel(), 0);
    EXPECT_EQ(t.cxvel, 40);
    EXPECT_EQ(t.xpos(), 252);
    EXPECT_FLOAT_EQ(t.powr(), 0.4F);
    // Power still at 100 after the charge regains nothing.
    t.powr() = 100.1F;
    t.cxvel = 0;
    turn(0);
    EXPECT_FLOAT_EQ(t.powr(), static_cast<float>(100.1F - 0.4 / std::exp(2.0)));
}

TEST(ArenaMotion, StoppedOrDestroyedTronkDoesNotMove) {
    ASSERT_TRUE(setup(2));
    arrange({{250, 250}, {50, 450}});
    robot& t = robotdata[0];
    t.xvel() = 200;
    running[0] = 0;
    turn(0);
    EXPECT_EQ(t.xpos(), 250);
    EXPECT_EQ(t.powr(), 100);
    EXPECT_EQ(t.cxvel, 0);
}

// ---- Contact --------------------------------------------------------------

TEST(ArenaContact, WallAtFullSpeedBothAxesAndBystander) {
    ASSERT_TRUE(setup(4));
    // Mover hits the right wall; slot 1 stands within 22 units of where the
    // mover would be, slot 2 too but its program stopped, slot 3 far away.
    arrange({{485, 250}, {475, 278}, {491, 278}, {100, 100}});
    running[2] = 0;
    robot& t = robotdata[0];
    t.xvel() = t.yvel() = 200;
    t.cxvel = t.cyvel = 200;
    turn(0);
    const float d = static_cast<float>(std::sqrt(2.0) * 200 * 10 / 200);
    EXPECT_FLOAT_EQ(t.dmge(), d);
    EXPECT_EQ(t.xpos(), 485);
    EXPECT_EQ(t.ypos(), 250);
    EXPECT_EQ(t.oldx, 485);
    for (float v : {t.xvel(), t.yvel(), t.cxvel, t.cyvel})
        EXPECT_EQ(v, 40);
    EXPECT_FLOAT_EQ(robotdata[1].dmge(), d);
    EXPECT_EQ(robotdata[2].dmge(), 0);
    EXPECT_EQ(robotdata[3].dmge(), 0);
    // The mover still stands drawn where it was, nothing else changed place.
    EXPECT_NE(xdrawshape(sx(485), sy(250), t.shape), 0);
    EXPECT_EQ(xdrawshape(sx(485), sy(250), t.shape), 0);
    // Its damage meter shows 14.14: columns up to textx + 11 black.
    EXPECT_EQ(pc::getpixel(524 + 11, t.dmgey), 0);
    EXPECT_EQ(pc::getpixel(524 + 12, t.dmgey), 15);
}

TEST(ArenaContact, MoverIntoStandingTronk) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {120, 100}});
    robot& m = robotdata[0];
    robot& s = robotdata[1];
    m.xvel() = m.cxvel = 200;
    s.xvel() = s.cxvel = 50;
    const auto before = screen();
    turn(0);
    EXPECT_FLOAT_EQ(m.dmge(), 10);
    EXPECT_FLOAT_EQ(s.dmge(), 10);
    EXPECT_EQ(m.xpos(), 100);
    EXPECT_EQ(m.cxvel, 40);
    EXPECT_EQ(s.xvel(), 10);
    EXPECT_EQ(s.cxvel, 10);
    // Both stand where they stood, nothing of the bump images is left.
    EXPECT_TRUE(same_arena(screen(), before));
}

TEST(ArenaContact, DestructionOfMoverAndOfBumpedTronk) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {120, 100}});
    robot& m = robotdata[0];
    robot& s = robotdata[1];
    m.xvel() = m.cxvel = 200;
    m.dmge() = 95;
    s.dmge() = 91;
    const auto empty = [] {
        for (int y = 80; y < 120; ++y)
            for (int x = 80; x < 140; ++x)
                if (pc::getpixel(x, y) != 0) return false;
        return true;
    };
    turn(0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(running[i], 0) << i;
        EXPECT_EQ(robotdata[i].xpos(), OFF) << i;
        EXPECT_EQ(robotdata[i].ypos(), -8999999488.0F) << i;
        // "DESTROYED!" on a white bar: black text pixels, white bottom row.
        int black = 0;
        const robot& r = robotdata[i];
        for (int y = r.dmgey; y < r.dmgey + 8; ++y)
            for (int x = 524; x <= 604; ++x)
                black += pc::getpixel(x, y) == 0;
        EXPECT_GT(black, 60) << i;
        for (int x = 524; x <= 604; ++x)
            EXPECT_EQ(pc::getpixel(x, r.dmgey + 8), 15) << x;
    }
    EXPECT_TRUE(empty());
    EXPECT_EQ(m.oldx, OFF);
    // Later updates of destroyed slots move nothing and draw nothing.
    const auto before = screen();
    turn(0);
    turn(1);
    EXPECT_EQ(screen(), before);
}

// What each contact's damage is counted as: the mover alone at a wall takes
// it from the wall; where another tronk stands near, every tronk bumped takes
// it from ramming, and the mover deals what the others take.
TEST(ArenaContact, DamageIsCountedByCause) {
    constexpr auto WALLS = static_cast<std::size_t>(damage_cause::walls);
    constexpr auto RAMMING = static_cast<std::size_t>(damage_cause::ramming);
    struct Case {
        const char* what;
        std::vector<std::pair<float, float>> at;
        int speed_x;
        std::size_t cause;
        double dealt; // by the mover, to the others
    } cases[] = {
        {"alone into the right wall", {{485, 250}, {100, 100}}, 200, WALLS, 0},
        {"into a standing tronk", {{100, 100}, {120, 100}}, 200, RAMMING, 10},
        {"into the wall beside a tronk", {{485, 250}, {480, 270}}, 200, RAMMING, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(setup(2));
        arrange(c.at);
        robot& m = robotdata[0];
        m.xvel() = m.cxvel = static_cast<float>(c.speed_x);
        turn(0);
        const tally& mover = tallies[0];
        EXPECT_DOUBLE_EQ(mover.taken[c.cause], 10);
        EXPECT_DOUBLE_EQ(mover.taken[0] + mover.taken[1] + mover.taken[2], 10);
        EXPECT_DOUBLE_EQ(mover.dealt[RAMMING], c.dealt);
        EXPECT_DOUBLE_EQ(mover.damage_dealt, c.dealt);
        EXPECT_DOUBLE_EQ(tallies[1].taken[RAMMING], c.dealt);
    }
}

TEST(ArenaContact, ShellMarksDoNotBlock) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {300, 300}});
    robot& t = robotdata[0];
    robotdata[1].oldx = 110; // the other tronk's shell lies in the mover's path
    robotdata[1].oldy = 100;
    fire(1, 180, 500);
    robotdata[1].oldx = robotdata[1].xpos();
    robotdata[1].oldy = robotdata[1].ypos();
    t.xvel() = t.cxvel = 200;
    turn(0);
    EXPECT_EQ(t.xpos(), 110);
    EXPECT_EQ(t.dmge(), 0);
    // The mark is back in place, inverting the tronk's picture there.
    const int ix = static_cast<int>(sx(110)) - 7, iy = static_cast<int>(sy(100)) - 7;
    const int at = 4 + (pixel_y(100) - iy) * 16 + (pixel_x(110) - ix);
    EXPECT_EQ(pc::getpixel(pixel_x(110), pixel_y(100)), t.shape[at] ^ 15);
}

// ---- Shells and explosions ----------------------------------------------

TEST(ArenaShell, TimingByRange) {
    struct Case {
        float range;
        int explode_turn;
    };
    for (Case c : {Case{33, 1}, Case{34, 2}, Case{100, 4}}) {
        ASSERT_TRUE(setup(2));
        arrange({{100, 100}, {400, 400}});
        robot& t = robotdata[0];
        fire(0, 90, c.range);
        for (int k = 1; k <= c.explode_turn; ++k) {
            turn(0);
            if (k < c.explode_turn) {
                EXPECT_GT(t.shot(), 0) << c.range << " turn " << k;
                EXPECT_FLOAT_EQ(t.mx, 100 + 33.0F * k);
                EXPECT_FLOAT_EQ(t.my, 100);
                EXPECT_EQ(pc::getpixel(pixel_x(t.mx), pixel_y(t.my)), 15);
            }
        }
        EXPECT_LE(t.shot(), 0) << c.range;
        EXPECT_FLOAT_EQ(t.mx, 100 + c.range);
        EXPECT_FLOAT_EQ(t.my, 100);
        // No mark or burst is left behind.
        for (int x = pixel_x(100) + 9; x < pixel_x(240); ++x)
            for (int y = pixel_y(90); y < pixel_y(110); ++y)
                ASSERT_EQ(pc::getpixel(x, y), 0) << c.range << ": " << x << "," << y;
    }
}

TEST(ArenaShell, MarksAndShotOfTheWorkedExample) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {400, 400}});
    robot& t = robotdata[0];
    fire(0, 90, 100);
    const float shot[] = {67, 34, 1};
    for (int k = 0; k < 3; ++k) {
        turn(0);
        EXPECT_EQ(t.shot(), shot[k]);
    }
    turn(0);
    EXPECT_EQ(t.shot(), -32);
    EXPECT_EQ(t.mx, 200);
}

TEST(ArenaShell, ExplosionDamageByDistance) {
    struct Case {
        float x;
        float damage;
    };
    ASSERT_TRUE(setup(2));
    for (Case c : {Case{200, 19.5F}, Case{210, 14.625F}, Case{220, 0}, Case{190, 14.625F}}) {
        arrange({{100, 100}, {c.x, 100}});
        robotdata[1].dmge() = 0;
        fire(0, 90, 100);
        for (int k = 0; k < 4; ++k)
            turn(0);
        EXPECT_FLOAT_EQ(robotdata[1].dmge(), c.damage) << c.x;
        EXPECT_EQ(robotdata[0].dmge(), 0);
    }
    // The firer within 20 units of its own explosion is damaged too, and a
    // tronk whose program stopped is damaged like any other.
    arrange({{100, 100}, {125, 100}});
    running[1] = 0;
    robotdata[1].dmge() = 0;
    fire(0, 90, 10);
    turn(0);
    EXPECT_FLOAT_EQ(robotdata[0].dmge(), 14.625F);
    EXPECT_FLOAT_EQ(robotdata[1].dmge(), 19.5F * (1 - 225.0F / 400));
}

TEST(ArenaShell, DestructionWhileOwnShellFlies) {
    ASSERT_TRUE(setup(3));
    arrange({{100, 100}, {200, 100}, {400, 100}});
    robot& b = robotdata[1];
    b.dmge() = 50;
    fire(1, 90, 150); // b's shell flies towards slot 2
    turn(1);
    for (int k = 0; k < 3; ++k) { // three hits at b's centre
        fire(0, 90, 100);
        for (int j = 0; j < 4; ++j)
            turn(0);
        EXPECT_EQ(running[1], k < 2 ? 1 : 0);
    }
    EXPECT_FLOAT_EQ(b.dmge(), 50 + 19.5F * 3);
    EXPECT_EQ(b.xpos(), OFF);
    EXPECT_EQ(b.ypos(), OFF);
    EXPECT_GT(b.shot(), 0);
    int black = 0;
    for (int x = 524; x <= 604; ++x)
        black += pc::getpixel(x, b.dmgey + 3) == 0;
    EXPECT_GT(black, 10); // "DESTROYED!"
    // Its picture is gone; its shell still flies and explodes at 350.
    for (int y = pixel_y(90); y < pixel_y(110); ++y)
        for (int x = pixel_x(190); x < pixel_x(210); ++x)
            ASSERT_EQ(pc::getpixel(x, y), 0);
    robotdata[2].dmge() = 0;
    while (b.shot() > 0)
        turn(1);
    EXPECT_EQ(b.mx, 350);
    EXPECT_EQ(robotdata[2].dmge(), 0);
}

TEST(ArenaShell, FarOutsideIsNeverDrawnAndNeverFails) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {400, 400}});
    const auto before = screen();
    robot& t = robotdata[0];
    fire(0, 45, 1e6F); // off the screen's top after five steps
    for (int k = 0; k < 5; ++k)
        turn(0);
    EXPECT_TRUE(same_arena(screen(), before));
    // A shell about to explode a long way out: nothing drawn, nobody hurt.
    t.mx = t.omx = 1e30F;
    t.my = t.omy = -1e30F;
    t.shot() = 10;
    t.mr = 3e38F;
    draw_shell_mark(t.mx, t.my);
    const auto before2 = screen();
    turn(0);
    EXPECT_LE(t.shot(), 0);
    EXPECT_EQ(screen(), before2);
    EXPECT_EQ(robotdata[1].dmge(), 0);
    EXPECT_EQ(pixel_x(OFF), -1000000);
    EXPECT_EQ(pixel_y(1e30F), 1000000);
    EXPECT_EQ(pixel_x(100), 104);
    EXPECT_EQ(pixel_y(100), 99);
}

// ---- Scanner --------------------------------------------------------------

TEST(ArenaScan, WallDistances) {
    struct Case {
        float x, y, angle, expect;
    };
    ASSERT_TRUE(setup(2));
    for (Case c :
         {Case{100, 100, 90, 400}, Case{100, 100, 0, 100}, Case{100, 100, 180, 400},
          Case{100, 100, 270, 100}, Case{100, 100, 450, 400}, Case{100, 100, 360, 100},
          Case{100, 100, -90, 100}, Case{100, 100, -270, 400}, Case{100, 400, 300, 115.47F},
          Case{100, 100, 45, 141.42F}, Case{400, 100, 135, 141.42F}}) {
        arrange({{c.x, c.y}, {480, 480}});
        curr_prog = 0;
        EXPECT_NEAR(do_scan(c.angle), c.expect, 0.01) << c.x << "," << c.y << " at " << c.angle;
    }
    // -400 is -40; huge angles come back at once with some wall.
    arrange({{250, 250}, {480, 480}});
    curr_prog = 0;
    EXPECT_EQ(do_scan(-400), do_scan(-40));
    for (float a : {1e30F, -1e30F}) {
        const float r = do_scan(a);
        EXPECT_TRUE(std::isfinite(r)) << a;
        EXPECT_LE(std::fabs(r), 400) << a;
    }
}

// A direction of many turns scans as its remainder does: angles of every
// size, whole turns and just beside them, both signs.
TEST(ArenaScan, ManyTurnsScanAsTheirRemainder) {
    ASSERT_TRUE(setup(3));
    arrange({{250, 250}, {300, 200}, {120, 400}});
    curr_prog = 0;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> power(9, 62);
    std::uniform_real_distribution<float> mantissa(1.0F, 2.0F);
    std::vector<float> angles{720, -720, 360 * 46603.0F, 16777215, -16777215, 1e15F, -1e15F};
    for (float a : {720.0F, 1e9F, 3e15F})
        angles.insert(angles.end(), {std::nextafter(a, 0.0F), std::nextafter(a, 1e30F)});
    for (int k = 0; k < 2000; ++k)
        angles.push_back((k % 2 ? -1.0F : 1.0F) * std::ldexp(mantissa(gen), power(gen)));
    for (float a : angles) {
        const double left = std::fmod(static_cast<double>(a), 360.0);
        const auto r = static_cast<float>(left != 0 ? left : a > 0 ? 360 : -360);
        ASSERT_EQ(static_cast<double>(r), left != 0 ? left : a > 0 ? 360 : -360) << a;
        ASSERT_EQ(do_scan(a), do_scan(r)) << a;
    }
}

TEST(ArenaScan, BeamWidthBehindAndBlur) {
    struct Case {
        float tx, ty, angle;
        bool found;
    };
    ASSERT_TRUE(setup(2));
    for (Case c : {Case{200, 105, 90, true}, Case{200, 117, 90, false}, Case{200, 116.9F, 90, true},
                   Case{200, 83.1F, 90, true}, Case{200, 83, 90, false}, Case{60, 100, 90, false},
                   Case{100, 60, 0, true}, Case{100, 60, -360, true}}) {
        arrange({{100, 100}, {c.tx, c.ty}});
        curr_prog = 0;
        const float r = do_scan(c.angle);
        if (c.found)
            EXPECT_NEAR(r, -std::fabs(c.angle == 90 ? c.tx - 100 : 100 - c.ty), 0.01)
                << c.tx << "," << c.ty;
        else
            EXPECT_GT(r, 0) << c.tx << "," << c.ty;
    }
    // Damage 100 blurs a tronk at 50 by up to 20 %; the beam leaves no trace.
    arrange({{100, 100}, {150, 100}});
    robotdata[0].dmge() = 100;
    const auto before = screen();
    bool spread = false;
    for (int k = 0; k < 50; ++k) {
        const float r = do_scan(90);
        EXPECT_GE(r, -60);
        EXPECT_LE(r, -40);
        spread |= std::fabs(r + 50) > 5;
    }
    EXPECT_TRUE(spread);
    EXPECT_EQ(screen(), before);
    // Entries past the loaded slots hold 0xFF bytes.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&scanbuf[2]);
    for (std::size_t k = 0; k < sizeof(scanbuftype) * (MAX_PROGS - 2); ++k)
        ASSERT_EQ(bytes[k], 0xFF) << k;
    EXPECT_EQ(scanbuf[1].idx, 1);
}

TEST(ArenaScan, DestroyedTronkIsNeverFound) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {480, 480}});
    robotdata[1].xpos() = robotdata[1].ypos() = OFF;
    curr_prog = 0;
    EXPECT_NEAR(do_scan(225), 100 * std::sqrt(2.0), 0.01);
}

// A scan's t1 for a direction of at most a turn either way, as do_scan has it.
float radians(float angle) {
    return static_cast<float>(static_cast<double>(angle) * DEGRAD);
}

// Every direction 0..359 both ways with halves and odd fractions, then random ones.
std::vector<float> scan_directions() {
    std::vector<float> out;
    for (int a = -360; a <= 360; ++a)
        for (float f : {0.0F, 0.5F, 0.001F, 0.999F})
            out.push_back(static_cast<float>(a) + f);
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> any(-360.0F, 360.0F);
    for (int k = 0; k < 400; ++k)
        out.push_back(any(gen));
    return out;
}

// A point `along` ahead of (x, y) on direction t1 and `side` off it, in floats.
std::pair<float, float> beam_point(float x, float y, float t1, double along, double side) {
    const double s = std::sin(static_cast<double>(t1)), c = std::cos(static_cast<double>(t1));
    return {static_cast<float>(x + along * s + side * c),
            static_cast<float>(y - (along * c - side * s))};
}

// Targets around the beam's edges, ahead and behind, at distance 0, in the
// corners and far off the arena.
std::vector<std::pair<float, float>> scan_targets(float x, float y, float t1) {
    std::vector<std::pair<float, float>> out{{x, y},     {0, 0},     {500, 0},  {0, 500},
                                             {500, 500}, {250, 250}, {OFF, OFF}};
    for (double along : {-300.0, -1.0, -1e-3, -1e-6, 0.0, 1e-6, 1e-3, 0.5, 17.0, 100.0, 706.0})
        for (double side : {0.0, 16.99, 16.9999, 17.0, 17.0001, 17.01, 18.0, 100.0}) {
            out.push_back(beam_point(x, y, t1, along, side));
            out.push_back(beam_point(x, y, t1, along, -side));
        }
    return out;
}

TEST(ArenaScan, SureMissesAreNeverInTheBeam) {
    std::size_t misses = 0, edge_finds = 0;
    const std::pair<float, float> scanners[] = {{0, 0},     {500, 0},   {0, 500},
                                                {500, 500}, {250, 250}, {0.5F, 499.5F}};
    for (auto [x, y] : scanners)
        for (float angle : scan_directions()) {
            const float t1 = radians(angle);
            const beam b = beam_along(t1, true);
            for (auto [tx, ty] : scan_targets(x, y, t1)) {
                const double dx = static_cast<double>(tx) - x, dy = static_cast<double>(y) - ty;
                const beam_offsets o = offsets_of(dx, dy, t1);
                const bool miss = beam_misses(dx, dy, b);
                const auto where = [&, x = x, y = y, tx = tx, ty = ty] {
                    return ::testing::Message() << "from " << x << "," << y << " at " << angle
                                                << " to " << tx << "," << ty;
                };
                ASSERT_FALSE(miss && in_beam(o)) << where();
                // What is well clear of the beam is left out.
                if (o.rng < -0.5F || std::fabs(o.width) > 17.5F) {
                    ASSERT_TRUE(miss || std::fabs(dx) + std::fabs(dy) > 1e6) << where();
                }
                misses += miss;
                edge_finds += in_beam(o) && std::fabs(o.width) > 16.99F;
            }
        }
    EXPECT_GT(misses, 1000000U);
    EXPECT_GT(edge_finds, 10000U); // the table reaches the edge from inside
}

// The beam's trigonometry is worked out once for each angle: the angles of
// every direction, taken again in another order, many of them sharing a
// place in the table, get their own values each time.
TEST(ArenaScan, ABeamsTrigonometryIsThatOfItsAngle) {
    std::vector<float> angles;
    for (float angle : scan_directions())
        angles.push_back(radians(angle));
    for (int round = 0; round < 2; ++round) {
        for (float t1 : angles) {
            const beam b = beam_along(t1, true);
            const double a = t1;
            ASSERT_EQ(b.t1, t1);
            ASSERT_EQ(b.sin_t1, std::sin(a)) << t1;
            ASSERT_EQ(b.cos_t1, std::cos(a)) << t1;
            ASSERT_EQ(b.cot_t1, std::tan(1.570796327 - a)) << t1;
        }
        std::reverse(angles.begin(), angles.end());
    }
    EXPECT_GT(angles.size(), 2000U); // more than the table holds
}

// Ten tronks, many of them on the beam's edge: the scan finds what measuring
// every tronk in full finds, the same distance and one draw for a find.
TEST(ArenaScan, FindsWhatFullMeasuringFinds) {
    ASSERT_TRUE(setup(10));
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> pos(0.0F, 500.0F), turn(-360.0F, 360.0F);
    std::uniform_int_distribution<int> pick(0, 7);
    const double sides[] = {0, 16.9999, 17, 17.0001, -16.9999, -17, -17.0001, 30};
    int found = 0;
    for (int k = 0; k < 3000; ++k) {
        const float x = pos(gen), y = pos(gen), angle = turn(gen), t1 = radians(angle);
        std::vector<std::pair<float, float>> at{{x, y}};
        for (int i = 1; i < 10; ++i)
            at.push_back(i % 2 ? std::make_pair(pos(gen), pos(gen))
                               : beam_point(x, y, t1, pos(gen) / 2, sides[pick(gen)]));
        for (int i = 0; i < 10; ++i) {
            robotdata[i].xpos() = at[i].first;
            robotdata[i].ypos() = at[i].second;
        }
        float nearest = 9.0e9F;
        for (int i = 0; i < 10; ++i) {
            const beam_offsets o = offsets_of(static_cast<double>(at[i].first) - x,
                                              static_cast<double>(y) - at[i].second, t1);
            if (in_beam(o)) nearest = std::min(nearest, o.rng);
        }
        curr_prog = 0;
        robotdata[0].dmge() = 0;
        pc::srand(3);
        const float r = do_scan(angle);
        if (r < 0) {
            ++found;
            ASSERT_EQ(r, -nearest) << k;
            ASSERT_EQ(draws_since(3), 1) << k;
        } else {
            ASSERT_LT(r, nearest) << k;
            ASSERT_EQ(draws_since(3), 0) << k;
        }
    }
    EXPECT_GT(found, 1000);
}

// ---- Panel ------------------------------------------------------------------

TEST(ArenaPanel, DamageMeter) {
    struct Case {
        float damage;
        int last_black; // offset from textx
    };
    ASSERT_TRUE(setup(2));
    robot& r = robotdata[0];
    for (Case c : {Case{50, 40}, Case{0, 0}, Case{100, 80}, Case{10.1F, 8}, Case{9.9F, 7}}) {
        r.dmge() = c.damage;
        display_dmge(0);
        const auto line = row(r.dmgey, 524, 604);
        for (int k = 0; k <= 80; ++k)
            ASSERT_EQ(line[k], k <= c.last_black ? 0 : 15) << c.damage << " at +" << k;
        EXPECT_EQ(pc::getcolor(), 15);
    }
    r.dmge() = 100.01F;
    display_dmge(0);
    int black = 0;
    for (int y = r.dmgey; y < r.dmgey + 8; ++y)
        for (int x = 524; x <= 604; ++x)
            black += pc::getpixel(x, y) == 0;
    EXPECT_GT(black, 60);
    EXPECT_LT(black, 81 * 8 / 2);
    EXPECT_EQ(row(r.dmgey + 8, 524, 604), std::vector<int>(81, 15));
    EXPECT_EQ(pc::getcolor(), 15);
    // The line mode is exclusive-or again: a line drawn twice leaves nothing.
    const auto before = screen();
    pc::line(100, 100, 200, 100);
    pc::line(100, 100, 200, 100);
    EXPECT_EQ(screen(), before);
}

// The meter drawn again at the same end changes nothing, but what stands on
// its row (a shell mark that flies over the panel) is drawn over all the same.
TEST(ArenaPanel, DamageMeterDrawnOverMarksOnItsRow) {
    ASSERT_TRUE(setup(2));
    robot& r = robotdata[0];
    r.dmge() = 50;
    display_dmge(0);
    const auto meter = row(r.dmgey, 514, 614);
    const auto before = screen();
    r.dmge() = 50.5F; // the same end column
    display_dmge(0);
    EXPECT_EQ(screen(), before);
    for (int at : {0, 10, 39, 40, 79}) {
        at += r.textx;
        pc::line(at, r.dmgey, at + 1, r.dmgey); // a mark, in the standing exclusive-or
        display_dmge(0);
        EXPECT_EQ(row(r.dmgey, 514, 614), meter) << at;
        pc::line(at, r.dmgey, at + 1, r.dmgey); // the mark taken away turns the meter's pixels
        std::vector<int> turned = meter;
        for (int x : {at, at + 1})
            turned[static_cast<std::size_t>(x - 514)] ^= 15;
        EXPECT_EQ(row(r.dmgey, 514, 614), turned) << at;
        display_dmge(0);
    }
    EXPECT_EQ(screen(), before);
}

TEST(ArenaPanel, PowerMeter) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {400, 400}});
    robot& t = robotdata[0];
    // First turn standing: the meter is drawn in full (100.0459).
    turn(0);
    EXPECT_EQ(t.opowrx, 604);
    auto line = row(t.powry, 514, 614);
    for (int k = 0; k <= 100; ++k)
        ASSERT_EQ(line[k], k >= 10 && k <= 90 ? 0 : 15) << k;
    // Power 90: the end moves 8 pixels back.
    t.powr() = 90.05F - 0.1F + static_cast<float>(0.4 / std::exp(2.0));
    turn(0);
    EXPECT_EQ(t.opowrx, 596);
    line = row(t.powry, 524, 604);
    for (int k = 0; k <= 80; ++k)
        ASSERT_EQ(line[k], k <= 72 ? 0 : 15) << k;
    // 100.0 and 100.05 end at the same column: nothing is drawn.
    t.powr() = 100.05F;
    turn(0);
    EXPECT_EQ(t.opowrx, 604);
    const auto before = screen();
    t.powr() = 100.0F + static_cast<float>(0.4 / std::exp(2.0));
    turn(0);
    EXPECT_EQ(screen(), before);
}

// ---- Image primitives -------------------------------------------------------

TEST(ArenaImages, ContactTestAndXorPairs) {
    ASSERT_TRUE(setup(2));
    arrange({{100, 100}, {400, 400}});
    const image& shape = robotdata[0].shape;
    const auto before = screen();
    // Top-left corner at column 0 or row 0: contact, nothing drawn, twice.
    EXPECT_NE(xdrawshape(7, 50, shape), 0);
    EXPECT_NE(xdrawshape(7, 50, shape), 0);
    EXPECT_NE(xdrawshape(50, 7.9F, shape), 0);
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(xdrawburst(7, 50), 1);
    EXPECT_EQ(screen(), before);
    // Over black: free; a second call restores the screen.
    EXPECT_EQ(xdrawshape(250, 250, shape), 0);
    EXPECT_NE(screen(), before);
    xdrawshape(250, 250, shape);
    EXPECT_EQ(screen(), before);
    // A single white pixel anywhere under the rectangle is contact.
    for (auto [dx, dy] : {std::pair{-7, -7}, std::pair{8, 8}, std::pair{0, 3}}) {
        pc::putpixel(250 + dx, 250 + dy, 15);
        EXPECT_NE(xdrawshape(250, 250, shape), 0) << dx << "," << dy;
        xdrawshape(250, 250, shape);
        pc::putpixel(250 + dx, 250 + dy, 0);
    }
    EXPECT_EQ(screen(), before);
    EXPECT_EQ(xdrawburst(250, 250), 0);
    xdrawburst(250, 250);
    EXPECT_EQ(screen(), before);
}

// ---- Tones and random numbers -----------------------------------------------

TEST(ArenaSound, TonesDrawRandomNumbersOnlyWithSoundOn) {
    struct Case {
        int sound;
        int draws;
    };
    // One update with a contact of the mover alone (4 draws), an explosion
    // (1 per slot), then a scan that finds nothing (2 per slot).
    for (Case c : {Case{0, 0}, Case{1, 4 + 2 + 4}}) {
        ASSERT_TRUE(setup(2));
        arrange({{489, 250}, {100, 100}});
        robot& t = robotdata[0];
        t.xvel() = t.cxvel = 200;
        fire(0, 180, 10);
        soundstatus = static_cast<std::int8_t>(c.sound);
        pc::srand(5);
        turn(0);
        EXPECT_FLOAT_EQ(t.dmge(), 10 + 14.625F); // the wall, then its own shell
        curr_prog = 0;
        do_scan(0);
        EXPECT_EQ(draws_since(5), c.draws) << "sound " << c.sound;
    }
}

// ---- Whole battles of the built game ------------------------------------

struct Battle {
    int code = -1;          // exit status
    std::string out, err;   // transcript and standard error
    std::uintmax_t png = 0; // bytes of the screenshot
};

// Fights the programs of tests/arena headless in a fresh folder, with TKNOPAUSE
// and `settings` set; a hang ends after ten minutes.
Battle fight(const std::vector<std::string>& options, const std::vector<std::string>& programs,
             const tktest::Settings& settings = {}) {
    namespace fs = std::filesystem;
    tktest::Folder dir;
    std::vector<std::string> args{"--headless",   "--seed",       "1",
                                  "--game-clock", "--screenshot", "out.png"};
    args.insert(args.end(), options.begin(), options.end());
    for (const std::string& p : programs)
        args.push_back(std::string(TK_SOURCE_DIR) + "/tests/arena/" + p);
    tktest::Settings env{{"TKNOPAUSE", "1"}};
    env.insert(settings.begin(), settings.end());
    const tktest::Result r =
        tktest::run(dir.path, {.args = args, .env = env, .alarm_seconds = 600});
    Battle b{r.code, r.out, r.err};
    if (fs::exists(dir.path / "out.png")) b.png = fs::file_size(dir.path / "out.png");
    return b;
}

TEST(ArenaBattle, HunterShellsSitter) {
    const Battle b = fight({}, {"hunter.tk", "sitter.tk"});
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(b.err, "");
    EXPECT_NE(b.out.find("End of battle."), std::string::npos) << b.out;
    // The hunter is still running at the end: it won, the sitter did not.
    EXPECT_NE(b.out.find("HUNTER.TK                    1           1"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("SITTER.TK                    1           0"), std::string::npos) << b.out;
    EXPECT_GT(b.png, 0U);
}

TEST(ArenaBattle, TenTronksOnEveryAdapter) {
    const std::vector<std::string> ten = {"wanderer.tk", "hunter.tk",   "sitter.tk", "wanderer.tk",
                                          "hunter.tk",   "wanderer.tk", "sitter.tk", "wanderer.tk",
                                          "hunter.tk",   "wanderer.tk"};
    for (const char* adapter : {"vga", "ega", "cga", "herc"}) {
        const Battle b = fight({"--adapter", adapter}, ten, {{"TKTIME", "60"}});
        EXPECT_EQ(b.code, 0) << adapter << ": " << b.err;
        EXPECT_EQ(b.err, "") << adapter;
        EXPECT_TRUE(b.out.find("Time exceeded 60 seconds.") != std::string::npos ||
                    b.out.find("End of battle.") != std::string::npos)
            << adapter << ": " << b.out;
        EXPECT_GT(b.png, 0U) << adapter;
    }
}

} // namespace
