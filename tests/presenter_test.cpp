// The presented picture, headless: the afterglow of what was drawn and erased
// between two pictures, with a made-up clock, and the status bar and pane
// beside the screen. The screen itself never holds any of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "surface.h"

namespace {

using pc::detail::compose_picture;
using pc::detail::Picture;

constexpr std::uint32_t GLOW_GONE_MS = 500; // well past any fade
constexpr std::uint32_t OPAQUE_BLACK = 0xFF000000u;

std::vector<std::string> pane_lines;
std::vector<std::string> bar_fields = {"PASS 7", "HALTED"};
bool standing_still = false;
void test_overlay(pc::Overlay& o) {
    o.status = bar_fields;
    o.pane = pane_lines;
    o.hold = standing_still;
}

class Presenter : public ::testing::Test {
  protected:
    void SetUp() override {
        pc::detach_stdin();
        pc::capture_transcript(true);
        int gd = pc::VGA, gm = 0;
        pc::initgraph(&gd, &gm, "");
        pc::set_afterglow(true);
        pc::set_tint(true);
        pc::set_drawing_owner(-1);
        pc::set_overlay_source(nullptr);
        standing_still = false;
        bar_fields = {"PASS 7", "HALTED"};
        pane_lines.clear();
        pc::detail::presenter_reset();
        compose_picture(0); // the first picture: drawings are marked from here on
    }
    void TearDown() override {
        pc::set_drawing_owner(-1);
        pc::detail::stop_presenting();
    }

    static std::uint32_t at(const Picture& p, int x, int y) {
        return p.rgb[static_cast<std::size_t>(y) * p.width + x];
    }
    static std::vector<std::uint8_t> screen() {
        const std::uint8_t* s = pc::screen_pixels();
        return {s, s + 640 * 480};
    }
};

struct Flash {
    const char* what;
    std::function<void()> draw_and_erase;
    int x, y; // a pixel that the drawing lit
};

// A tronk's box: sixteen by sixteen pixels, all white.
std::vector<std::uint8_t> box_image() {
    std::vector<std::uint8_t> img(pc::imagesize(0, 0, 15, 15), 0);
    img[0] = 16, img[2] = 16;
    std::fill(img.begin() + 4, img.end(), 15);
    return img;
}

void burst_image(std::vector<std::uint8_t>& img) {
    img.assign(pc::imagesize(0, 0, 4, 4), 0);
    img[0] = 5, img[2] = 5;
    std::fill(img.begin() + 4, img.end(), 12);
}

TEST_F(Presenter, WhatWasLitAndErasedGlowsInTheNextPictureOnlyUntilItFades) {
    std::vector<std::uint8_t> burst;
    burst_image(burst);
    const Flash flashes[] = {
        {"a beam drawn twice by exclusive-or",
         [] {
             pc::setwritemode(pc::XOR_PUT);
             pc::setcolor(15);
             pc::line(100, 200, 130, 200);
             pc::line(100, 200, 130, 200);
         },
         110, 200},
        {"a burst image put twice by exclusive-or",
         [&] {
             pc::putimage(300, 100, burst, pc::XOR_PUT);
             pc::putimage(300, 100, burst, pc::XOR_PUT);
         },
         302, 102},
        {"a pixel set and cleared",
         [] {
             pc::putpixel(500, 300, 14);
             pc::putpixel(500, 300, 0);
         },
         500, 300},
    };
    std::uint32_t now = 1000;
    for (const Flash& f : flashes) {
        SCOPED_TRACE(f.what);
        auto before = screen();
        f.draw_and_erase();
        EXPECT_EQ(screen(), before) << "the screen keeps its true pixels";
        Picture p = compose_picture(now);
        EXPECT_NE(at(p, f.x, f.y), OPAQUE_BLACK);
        EXPECT_NE(at(p, f.x + 1, f.y), OPAQUE_BLACK) << "the glow is a little larger";
        EXPECT_TRUE(p.fading);
        std::uint32_t bright = at(p, f.x, f.y) & 0xFFu;
        p = compose_picture(now + 60);
        EXPECT_LT(at(p, f.x, f.y) & 0xFFu, bright) << "it fades";
        p = compose_picture(now + GLOW_GONE_MS);
        EXPECT_EQ(at(p, f.x, f.y), OPAQUE_BLACK);
        EXPECT_EQ(at(p, f.x + 1, f.y), OPAQUE_BLACK);
        EXPECT_FALSE(p.fading);
        now += 2 * GLOW_GONE_MS;
    }
}

TEST_F(Presenter, DrawingsThatStayOrAreOffGlowNot) {
    pc::setwritemode(pc::COPY_PUT);
    pc::setcolor(15);
    pc::line(10, 50, 40, 50); // stays: the picture shows the screen's own white
    Picture p = compose_picture(100);
    EXPECT_EQ(at(p, 20, 50), 0xFFFFFFFFu);
    EXPECT_FALSE(p.fading);

    pc::set_afterglow(false);
    compose_picture(200);
    pc::setwritemode(pc::XOR_PUT);
    pc::line(10, 300, 40, 300);
    pc::line(10, 300, 40, 300);
    p = compose_picture(210);
    EXPECT_EQ(at(p, 20, 300), OPAQUE_BLACK);
    EXPECT_FALSE(p.fading);

    // A screen cleared before anyone saw what was on it (a title skipped).
    pc::set_afterglow(true);
    compose_picture(300);
    pc::line(10, 400, 40, 400);
    pc::clearviewport();
    p = compose_picture(310);
    EXPECT_EQ(at(p, 20, 400), OPAQUE_BLACK);
    EXPECT_FALSE(p.fading);
}

TEST_F(Presenter, TheBarLiesUnderTheScreenAndThePaneBesideIt) {
    Picture bare = compose_picture(10);
    EXPECT_EQ(bare.screen_w, 640);
    EXPECT_EQ(bare.screen_h, 480);
    EXPECT_EQ(bare.width, 640);
    EXPECT_EQ(bare.height, 480 + pc::detail::STATUS_BAR_HEIGHT);

    pc::set_overlay_source(test_overlay);
    pane_lines = {"A HUNTER.TK running", "> 3 R = SCAN(A)"};
    Picture p = compose_picture(20);
    EXPECT_GT(p.width, 640) << "the pane widens the picture";
    EXPECT_EQ(p.first, 0);
    EXPECT_EQ(p.last, p.height);
    auto lit_in = [&](int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += (at(p, x, y) & 0xFFu) > 0x80;
        return n;
    };
    EXPECT_GT(lit_in(0, 480, 640, p.height), 0) << "the bar's text";
    EXPECT_GT(lit_in(640, 0, p.width, 40), 0) << "the pane's text";
    EXPECT_EQ(lit_in(0, 0, 640, 480), 0) << "the screen is still black";
    EXPECT_EQ(at(p, p.width - 1, p.height - 2), at(p, 0, p.height - 2))
        << "the bar runs on under the pane";

    Picture again = compose_picture(30);
    EXPECT_EQ(again.first, again.last) << "nothing changed, nothing to upload";
}

TEST_F(Presenter, WhileTheGameStandsStillTheGlowOfTheLastStepStaysLit) {
    pc::set_overlay_source(test_overlay);
    pc::putpixel(200, 200, 15);
    pc::putpixel(200, 200, 0);
    standing_still = true;
    Picture p = compose_picture(1000);
    const std::uint32_t lit = at(p, 200, 200);
    EXPECT_NE(lit, OPAQUE_BLACK);
    EXPECT_FALSE(p.fading) << "nothing to compose again while it stands";
    p = compose_picture(1000 + 10 * GLOW_GONE_MS);
    EXPECT_EQ(at(p, 200, 200), lit) << "held at its brightness";

    standing_still = false; // a step, or the battle goes on: it fades from here
    p = compose_picture(1000 + 10 * GLOW_GONE_MS + 60);
    EXPECT_LT(at(p, 200, 200) & 0xFFu, lit & 0xFFu);
    EXPECT_TRUE(p.fading);
    p = compose_picture(1000 + 11 * GLOW_GONE_MS);
    EXPECT_EQ(at(p, 200, 200), OPAQUE_BLACK);
}

TEST_F(Presenter, WhatATronkDrewShowsInItsColourOnlyInThePicture) {
    const std::uint32_t white = 0xFFFFFFFFu;
    auto tinted = [](int owner) { return 0xFF000000u | pc::tint_colour(owner); };
    pc::setwritemode(pc::COPY_PUT);
    pc::setcolor(15);
    pc::set_drawing_owner(2);
    pc::line(10, 50, 40, 50); // a tronk's box that stays
    pc::set_drawing_owner(-1);
    pc::line(10, 60, 40, 60); // the frame: no one's
    pc::set_drawing_owner(4);
    pc::setwritemode(pc::XOR_PUT);
    pc::line(100, 200, 130, 200); // a beam drawn and erased
    pc::line(100, 200, 130, 200);
    pc::set_drawing_owner(-1);
    EXPECT_EQ(pc::screen_pixels()[50 * 640 + 20], 15) << "the screen keeps its true pixels";

    Picture p = compose_picture(100);
    EXPECT_EQ(at(p, 20, 50), tinted(2));
    EXPECT_EQ(at(p, 20, 60), white);
    const std::uint32_t glow = at(p, 110, 200);
    EXPECT_NE(glow, OPAQUE_BLACK);
    EXPECT_FALSE((glow & 0xFFu) == ((glow >> 8) & 0xFFu) &&
                 (glow & 0xFFu) == ((glow >> 16) & 0xFFu))
        << "the beam's glow is tinted, not grey";

    pc::setwritemode(pc::COPY_PUT);
    pc::line(10, 50, 15, 50); // drawn over by no one: white again
    p = compose_picture(GLOW_GONE_MS);
    EXPECT_EQ(at(p, 12, 50), white);
    EXPECT_EQ(at(p, 20, 50), tinted(2));

    pc::set_tint(false);
    p = compose_picture(2 * GLOW_GONE_MS);
    EXPECT_EQ(at(p, 20, 50), white) << "turned off, every tronk is white";
}

// Text that scrolls the graphics screen moves what the tronks drew up a row of
// cells, and their colours with it; the pixels it moved off are no one's.
TEST_F(Presenter, AScrollMovesTheColoursWithThePixels) {
    auto tinted = [](int owner) { return 0xFF000000u | pc::tint_colour(owner); };
    const int cell_h = pc::text_cell_height();
    const int y = 5 * cell_h + 2; // a row of the sixth row of cells
    pc::setwritemode(pc::COPY_PUT);
    pc::setcolor(15);
    pc::set_drawing_owner(2);
    pc::line(10, y, 40, y);
    pc::set_drawing_owner(6);
    pc::setwritemode(pc::XOR_PUT);
    pc::line(60, y, 90, y); // a beam that still stands
    pc::set_drawing_owner(-1);
    pc::setwritemode(pc::COPY_PUT);
    pc::line(10, y + cell_h, 90, y + cell_h); // no one's, and moved up under the tronks' lines

    pc::gotoxy(80, 25);
    pc::printf("x"); // the last cell: the screen scrolls
    Picture p = compose_picture(GLOW_GONE_MS);
    EXPECT_EQ(at(p, 20, y - cell_h), tinted(2));
    EXPECT_EQ(at(p, 70, y - cell_h), tinted(6));
    EXPECT_EQ(at(p, 20, y), 0xFFFFFFFFu) << "the line moved up from below is no one's";

    pc::setwritemode(pc::XOR_PUT);
    pc::set_drawing_owner(6);
    pc::line(60, y - cell_h, 90, y - cell_h); // the beam, drawn again where it now stands
    pc::set_drawing_owner(-1);
    p = compose_picture(2 * GLOW_GONE_MS);
    EXPECT_EQ(at(p, 70, y - cell_h), OPAQUE_BLACK);
    EXPECT_EQ(at(p, 20, y - cell_h), tinted(2));
}

// A drawing by exclusive-or that passes over a tronk's box, drawn and drawn
// again, leaves the box its tronk's colour; what it lit from dark is its own
// while it stands.
TEST_F(Presenter, ADrawingPassingOverATronkLeavesItItsColour) {
    auto tinted = [](int owner) { return 0xFF000000u | pc::tint_colour(owner); };
    const std::vector<std::uint8_t> box = box_image();
    std::vector<std::uint8_t> burst;
    burst_image(burst);
    const Flash passes[] = {
        {"a level beam", [] { pc::line(190, 208, 240, 208); }, 230, 208},
        {"a slanted beam", [] { pc::line(190, 204, 240, 214); }, 230, 212},
        {"a thick beam",
         [] {
             pc::setlinestyle(pc::SOLID_LINE, 0, pc::THICK_WIDTH);
             pc::line(190, 208, 240, 208);
             pc::setlinestyle(pc::SOLID_LINE, 0, pc::NORM_WIDTH);
         },
         230, 208},
        {"a burst", [&] { pc::putimage(212, 206, burst, pc::XOR_PUT); }, 216, 208},
    };
    pc::setwritemode(pc::XOR_PUT);
    pc::setcolor(15); // white on the white box: where they cross, the pixels go dark
    pc::set_drawing_owner(2);
    pc::putimage(200, 200, box, pc::XOR_PUT);
    std::uint32_t now = 1000;
    for (const Flash& f : passes) {
        SCOPED_TRACE(f.what);
        pc::set_drawing_owner(4);
        f.draw_and_erase();
        Picture p = compose_picture(now);
        EXPECT_EQ(at(p, f.x, f.y), tinted(4)) << "lit from dark: the drawing's own";
        f.draw_and_erase();
        pc::set_drawing_owner(-1);
        p = compose_picture(now + GLOW_GONE_MS);
        for (int x = 200; x < 216; ++x)
            ASSERT_EQ(at(p, x, 208), tinted(2)) << "the box at " << x;
        now += 2 * GLOW_GONE_MS;
    }
    // The box waited under each of them: drawn again, it leaves nothing waiting.
    pc::set_drawing_owner(2);
    pc::putimage(200, 200, box, pc::XOR_PUT);
    using namespace pc::detail;
    for (int y = 200; y < 216; ++y)
        for (int x = 200; x < 216; ++x)
            ASSERT_EQ(owner_marks[TOGGLED * owner_count + y * 640 + x], 0) << x << "," << y;
}

std::vector<std::uint8_t> owners_kept();

// A shell's mark drawn across a tronk's box, lifted and put back with nothing
// drawn between, leaves the owners as they were: a move far from it need not
// lift it.
TEST_F(Presenter, AMarkLiftedAndPutBackOverABoxKeepsTheOwners) {
    const std::vector<std::uint8_t> box = box_image();
    pc::setwritemode(pc::XOR_PUT);
    pc::set_drawing_owner(2);
    pc::putimage(200, 200, box, pc::XOR_PUT);
    pc::set_drawing_owner(3);
    for (int colour : {15, 12}) { // the box's own colour, where they cross, goes dark
        pc::setcolor(colour);
        pc::line(202, 204, 213, 204 + colour - 12);
        const std::vector<std::uint8_t> standing = owners_kept();
        pc::line(202, 204, 213, 204 + colour - 12);
        pc::line(202, 204, 213, 204 + colour - 12);
        EXPECT_EQ(owners_kept(), standing) << "colour " << colour;
    }
}

// Owners' runs and the screen as they stand, to compare two ways of drawing.
std::vector<std::uint8_t> owners_and_pixels() {
    using namespace pc::detail;
    settle_held();
    std::vector<std::uint8_t> all(owner_marks, owner_marks + OWNER_RUNS * owner_count);
    all.insert(all.end(), screen.begin(), screen.end());
    return all;
}

// Image img put by exclusive-or from (left, top) a pixel at a time, each one
// marked as one drawing on it marks it: what the ways sixteen at a time give.
void xor_pixel_by_pixel(int left, int top, const std::vector<std::uint8_t>& img) {
    using namespace pc::detail;
    const int w = img[0] | img[1] << 8, h = img[2] | img[3] << 8, width = pc::getmaxx() + 1;
    const auto mc = static_cast<std::uint8_t>(pc::getmaxcolor());
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            if (left + c >= width || top + r > pc::getmaxy()) continue;
            const auto i = static_cast<std::size_t>((top + r) * width + left + c);
            const auto drawn = static_cast<std::uint8_t>(img[4 + r * w + c] & mc);
            screen[i] ^= drawn;
            mark_xor(i, screen[i], drawn);
        }
}

// Images put by exclusive-or while drawings are unseen keep their owners in
// faster ways than a pixel at a time, matched (the tronks' boxes) or put (the
// bursts and bumps): on a screen and owners of every kind, images of the
// tronks' width and others, drawn by two owners and drawn again, at the
// screen's edges too, leave the owners that drawing each pixel leaves.
TEST_F(Presenter, ImagesPutByExclusiveOrKeepTheOwnersOfEachPixelDrawn) {
    using namespace pc::detail;
    std::vector<std::uint8_t>& pixels = pc::detail::screen;
    unsigned x = 7;
    auto next = [&x](unsigned n) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % n;
    };
    for (std::size_t i = 0; i < owner_count; ++i) {
        pixels[i] = static_cast<std::uint8_t>(next(3) == 0 ? next(16) : 0);
        owner_marks[i] = static_cast<std::uint8_t>(next(11));
        const auto toggled = static_cast<std::uint8_t>(next(11) << 4 | next(16));
        // Below row 240 no drawing waits to be drawn again.
        owner_marks[TOGGLED * owner_count + i] = i < 240 * 640 && next(2) ? toggled : 0;
        const auto below = static_cast<std::uint8_t>(next(2) ? next(11) : next(11) << 4 | next(16));
        owner_marks[OWNED_BEFORE * owner_count + i] = below; // an owner, or a drawing below
    }
    struct Put {
        int left, top, w, h, owner;
    };
    const Put puts[] = {{100, 100, 16, 16, 2}, {104, 108, 16, 16, 5}, {100, 100, 16, 16, 2},
                        {96, 90, 21, 16, 0},   {104, 108, 16, 16, 5}, {200, 200, 5, 5, 9},
                        {96, 90, 21, 16, 0},   {630, 470, 16, 16, 3}, {630, 470, 16, 16, 3},
                        {0, 0, 16, 13, -1},    {0, 0, 16, 13, 1},     {200, 200, 5, 5, 9},
                        {300, 260, 16, 16, 4}, {308, 266, 16, 16, 6}, {300, 260, 16, 16, 4},
                        {300, 261, 16, 16, 4}, {308, 266, 16, 16, 6}, {300, 261, 16, 16, 4},
                        {300, 470, 16, 16, 7}, {304, 472, 16, 16, 8}, {300, 470, 16, 16, 7},
                        {640, 100, 16, 16, 3}, {100, 480, 5, 5, 2}}; // the last two: off the screen
    std::vector<std::vector<std::uint8_t>> images;
    for (const Put& p : puts) {
        std::vector<std::uint8_t> img(pc::imagesize(0, 0, p.w - 1, p.h - 1));
        img[0] = static_cast<std::uint8_t>(p.w), img[2] = static_cast<std::uint8_t>(p.h);
        unsigned seed = static_cast<unsigned>(p.left * 7 + p.top + p.w); // the same image again
        for (std::size_t k = 4; k < img.size(); ++k, seed = seed * 69069u + 1)
            img[k] = static_cast<std::uint8_t>((seed >> 20) % 3 == 0 ? 0 : (seed >> 12) & 0xFF);
        images.push_back(img);
    }
    const std::vector<std::uint8_t> start = owners_and_pixels();
    enum class way { by_pixels, put, matched };
    auto drawn = [&](way w) {
        drop_held();
        std::copy_n(start.begin(), OWNER_RUNS * owner_count, owner_marks);
        std::copy(start.end() - static_cast<long>(pixels.size()), start.end(), pixels.begin());
        std::vector<std::uint8_t> back(pc::imagesize(0, 0, 20, 15));
        for (std::size_t k = 0; k < std::size(puts); ++k) {
            const Put& p = puts[k];
            pc::set_drawing_owner(p.owner);
            if (w == way::matched)
                pc::xor_put_matches(p.left, p.top, p.left + p.w - 1, p.top + p.h - 1, images[k],
                                    back);
            else if (w == way::put)
                pc::putimage(p.left, p.top, images[k], pc::XOR_PUT);
            else
                xor_pixel_by_pixel(p.left, p.top, images[k]);
        }
        return owners_and_pixels();
    };
    pc::run_unseen(true);
    const std::vector<std::uint8_t> each = drawn(way::by_pixels), put = drawn(way::put),
                                    matched = drawn(way::matched);
    pc::run_unseen(false);
    for (const auto& [name, fast] : {std::pair{"put", &put}, std::pair{"matched", &matched}}) {
        ASSERT_EQ(each.size(), fast->size());
        const long same =
            std::mismatch(each.begin(), each.end(), fast->begin()).first - each.begin();
        EXPECT_EQ(same, static_cast<long>(each.size()))
            << name << ": the owners' runs, then the screen, differ there";
    }
}

using Drawing = std::pair<const char*, std::function<void()>>;

// Every kind of drawing on the screen and its owners, one after another, and
// the screen left and started again.
std::vector<Drawing> every_kind_of_drawing() {
    static std::vector<std::uint8_t> burst, back(pc::imagesize(0, 0, 4, 4));
    burst_image(burst);
    return {
        {"a beam drawn and erased",
         [] {
             pc::set_drawing_owner(3);
             pc::setwritemode(pc::XOR_PUT);
             pc::line(20, 100, 300, 140);
             pc::line(20, 100, 300, 140);
         }},
        {"a line that stays",
         [] {
             pc::set_drawing_owner(1);
             pc::setwritemode(pc::COPY_PUT);
             pc::line(50, 30, 50, 90);
         }},
        {"the same line, now no one's",
         [] {
             pc::set_drawing_owner(-1);
             pc::line(50, 30, 50, 90);
         }},
        {"a thick rectangle by exclusive-or",
         [] {
             pc::setwritemode(pc::XOR_PUT);
             pc::setlinestyle(pc::SOLID_LINE, 0, pc::THICK_WIDTH);
             pc::rectangle(200, 200, 260, 230);
             pc::setlinestyle(pc::SOLID_LINE, 0, pc::NORM_WIDTH);
             pc::setwritemode(pc::COPY_PUT);
         }},
        {"images put and matched",
         [] {
             pc::set_drawing_owner(5);
             pc::putimage(400, 300, burst, pc::XOR_PUT);
             pc::putimage(400, 300, burst, pc::XOR_PUT);
             pc::putimage(420, 310, burst, pc::COPY_PUT);
             pc::xor_put_matches(420, 320, 424, 324, burst, back);
         }},
        {"a pixel set and cleared",
         [] {
             pc::putpixel(600, 10, 14);
             pc::putpixel(600, 10, 0);
         }},
        {"circles, a bar and a box",
         [] {
             pc::set_drawing_owner(0);
             pc::circle(100, 250, 30);
             pc::arc(300, 60, 0, 90, 20);
             pc::bar(500, 150, 520, 170);
             pc::rectangle(10, 300, 60, 340);
         }},
        {"the box filled", [] { pc::floodfill(30, 320, 15); }},
        {"the graphics screen started again",
         [] {
             int gd = pc::DETECT, gm = 0;
             pc::initgraph(&gd, &gm, "");
         }},
        {"text on the screen and in the console",
         [] {
             pc::set_drawing_owner(-1);
             pc::outtextxy(100, 180, "SCAN");
             pc::printf("A TRONK SAYS HELLO\n");
         }},
        {"the console scrolled",
         [] {
             for (int i = 0; i < 30; ++i)
                 pc::printf("LINE %d\n", i);
         }},
        {"the console cleared", [] { pc::clrscr(); }},
        {"the screen cleared",
         [] {
             pc::line(0, 0, 100, 100);
             pc::clearviewport();
             pc::line(5, 400, 90, 400);
         }},
        {"the text screen",
         [] {
             pc::restorecrtmode();
             pc::printf("THE RESULTS\n");
         }},
        {"the graphics screen again",
         [] {
             int gd = pc::DETECT, gm = 0;
             pc::initgraph(&gd, &gm, "");
             pc::putpixel(320, 240, 9);
         }},
    };
}

// The screen and what a saved state keeps of its owners: who drew a pixel
// that is lit or waits for a drawing by exclusive-or to be drawn again, and
// the owner before of one that waits.
std::vector<std::uint8_t> owners_kept() {
    using namespace pc::detail;
    std::vector<std::uint8_t> all(screen.begin(), screen.end());
    if (!owners_whole()) return all;
    settle_held();
    for (std::size_t i = 0; i < owner_count; ++i) {
        const std::uint8_t toggled = owner_marks[TOGGLED * owner_count + i];
        all.push_back(screen[i] != 0 || toggled != 0 ? owner_marks[i] : 0);
        all.push_back(toggled);
        all.push_back(toggled != 0 ? owner_marks[OWNED_BEFORE * owner_count + i] : 0);
    }
    return all;
}

// A state saved after each kind of drawing, unseen as a seek fights, and put
// back in any order has the screen and owners that stood when it was saved,
// across the text screen and a screen started again.
TEST_F(Presenter, SavedStatesPutBackTheScreenAndOwnersAsTheyStood) {
    const std::vector<Drawing> drawings = every_kind_of_drawing();
    pc::run_unseen(true);
    std::vector<std::pair<pc::SavedState, std::vector<std::uint8_t>>> saved;
    saved.emplace_back(pc::save_state(), owners_kept());
    for (const auto& [what, draw] : drawings) {
        draw();
        saved.emplace_back(pc::save_state(), owners_kept());
    }
    std::vector<std::size_t> order;
    for (std::size_t k = saved.size(); k-- > 0;)
        order.push_back(k);
    for (std::size_t k = 0; k < saved.size(); k += 2)
        order.push_back(k);
    for (std::size_t k : order) {
        SCOPED_TRACE(k == 0 ? "before any drawing" : drawings[k - 1].first);
        saved[k].first.restore();
        EXPECT_TRUE(owners_kept() == saved[k].second);
    }
    pc::run_unseen(false);
}

// A drawing by exclusive-or drawn again from under another drawn over it
// since (a shell's mark lifted from under a tronk's box) leaves the pixels
// the other's, and that one drawn again leaves them as they were.
TEST_F(Presenter, ADrawingLiftedFromUnderAnotherLeavesItsPixelsTheOthers) {
    auto tinted = [](int owner) { return 0xFF000000u | pc::tint_colour(owner); };
    const std::vector<std::uint8_t> box = box_image();
    auto mark = [] {
        pc::set_drawing_owner(4);
        pc::setcolor(12);
        pc::line(300, 208, 304, 208);
    };
    auto put_box = [&] {
        pc::set_drawing_owner(2);
        pc::putimage(296, 200, box, pc::XOR_PUT);
    };
    pc::setwritemode(pc::XOR_PUT);
    mark();
    put_box();
    mark(); // lifted from under the box
    pc::set_drawing_owner(-1);
    Picture p = compose_picture(1000);
    for (int x = 296; x < 312; ++x)
        ASSERT_EQ(at(p, x, 208), tinted(2)) << "the box at " << x;
    put_box();
    p = compose_picture(1000 + GLOW_GONE_MS);
    for (int x = 296; x < 312; ++x)
        ASSERT_EQ(at(p, x, 208), OPAQUE_BLACK) << "nothing at " << x;
}

// The first pixel where a picture differs from `want`, as "x,y", or "" when
// they are equal.
std::string first_difference(const std::vector<std::uint32_t>& want, const Picture& p) {
    if (want.size() != static_cast<std::size_t>(p.width) * p.height) return "another size";
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != p.rgb[i])
            return std::to_string(i % p.width) + "," + std::to_string(i / p.width);
    return "";
}

// What a backend shows: the bands of rows of every picture it was handed,
// copied over what it showed before.
std::vector<std::uint32_t> backend;
Picture hand_to_backend(const Picture& p) {
    backend.resize(static_cast<std::size_t>(p.width) * p.height);
    for (int i = 0; i < p.band_count; ++i)
        std::copy(p.rgb + p.bands[i].first * p.width, p.rgb + p.bands[i].last * p.width,
                  backend.begin() + p.bands[i].first * p.width);
    return p;
}

Picture whole_picture(std::uint32_t now) {
    pc::detail::presenter_reset();
    return hand_to_backend(compose_picture(now));
}

// What the backend shows of the picture at `now`, composed from what changed
// since the last one, and the picture composed afresh at the same moment must
// be the same.
void expect_composed_as_whole(std::uint32_t now) {
    hand_to_backend(compose_picture(now));
    std::vector<std::uint32_t> shown = backend;
    EXPECT_EQ(first_difference(shown, whole_picture(now)), "");
}

// A picture composes only the rows that drawings wrote since the last one
// and the rows where an afterglow shines or fades, and the backend is handed
// those alone: after every kind of drawing, while its glow fades and when it
// has gone, that picture is the one composed afresh, in colour and in white,
// on a screen that is stretched (EGA) and one that is not, and across a
// switch to the text screen of the same size.
TEST_F(Presenter, APictureOfTheChangedRowsIsThePictureComposedAfresh) {
    const std::vector<Drawing> drawings = every_kind_of_drawing();
    struct Setting {
        const char* what;
        pc::Adapter adapter;
        bool tint;
    };
    for (const Setting& s : {Setting{"VGA in colour", pc::Adapter::vga, true},
                             Setting{"VGA in white", pc::Adapter::vga, false},
                             Setting{"EGA in colour", pc::Adapter::ega, true}}) {
        SCOPED_TRACE(s.what);
        pc::detail::set_adapter(s.adapter);
        int gd = pc::DETECT, gm = 0;
        pc::initgraph(&gd, &gm, "");
        pc::set_tint(s.tint);
        std::uint32_t now = 1000;
        whole_picture(now);
        for (const auto& [what, draw] : drawings) {
            SCOPED_TRACE(what);
            draw();
            for (std::uint32_t age : {0u, 30u, 60u, 90u, GLOW_GONE_MS})
                expect_composed_as_whole(now + age);
            now += 2 * GLOW_GONE_MS;
        }
        pc::set_drawing_owner(-1);
    }
    pc::detail::set_adapter(pc::Adapter::vga);
}

// The bands of rows a picture changed, as "first-last first-last ...".
std::string bands_of(const Picture& p) {
    std::string out;
    for (int i = 0; i < p.band_count; ++i)
        out += (out.empty() ? "" : " ") + std::to_string(p.bands[i].first) + "-" +
               std::to_string(p.bands[i].last);
    return out;
}

TEST_F(Presenter, OnlyTheRowsDrawnOnAndTheirGlowAreHandedOn) {
    pc::set_overlay_source(test_overlay);
    compose_picture(50);
    pc::setcolor(15);
    pc::line(10, 300, 40, 300); // stays: no glow
    pc::line(10, 100, 40, 101);
    Picture p = compose_picture(100);
    EXPECT_EQ(bands_of(p), "100-102 300-301");
    EXPECT_EQ(p.first, 100);
    EXPECT_EQ(p.last, 301);
    pc::setwritemode(pc::XOR_PUT);
    pc::line(10, 200, 40, 200); // erased: glows on its row and its neighbours'
    pc::line(10, 200, 40, 200);
    bar_fields = {"PASS 8"};
    p = compose_picture(200);
    EXPECT_EQ(bands_of(p), "199-202 480-500") << "and the bar";
    p = compose_picture(260);
    EXPECT_EQ(bands_of(p), "199-202") << "fading";
    p = compose_picture(200 + GLOW_GONE_MS);
    EXPECT_EQ(bands_of(p), "199-202") << "gone";
    p = compose_picture(300 + GLOW_GONE_MS);
    EXPECT_EQ(bands_of(p), "");
}

// The longest bar the game gives fits the narrowest screen whole: its
// fields close up to one blank between them.
TEST_F(Presenter, TheLongestBarFitsTheScreen) {
    pc::set_overlay_source(test_overlay);
    bar_fields = {"WAITING FOR A KEY", "REPLAY",     "max/9999 p/s",
                  "TIME 9999.9",       "PASS 99999", "NO SOUND DEVICE"};
    Picture p = compose_picture(10);
    ASSERT_EQ(p.width, 640);
    int rightmost = -1;
    for (int y = 480; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if ((at(p, x, y) & 0xFFu) > 0x80) rightmost = std::max(rightmost, x);
    constexpr int chars = 17 + 6 + 12 + 11 + 10 + 15 + 5; // and a blank between fields
    EXPECT_GT(rightmost, 4 + (chars - 1) * 8) << "the last letter is drawn";
    EXPECT_LT(rightmost, 4 + chars * 8);
}

} // namespace
