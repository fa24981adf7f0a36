// The emulated PC, headless: pixels of the drawing operations that the game
// relies on, saved rectangles, the console and its transcript, line input,
// key decoding, text-mode files, random numbers, paths and screenshots.
#include <gtest/gtest.h>
#include <png.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pc.h"

namespace {

using Pixels = std::vector<std::uint8_t>;

// Graphics on the given driver, headless input that ends after what is fed,
// transcript kept in memory.
void open_screen(int driver = pc::DETECT) {
    // The order counts: input is detached and the transcript captured first, then whatever earlier
    // tests left in the transcript is taken and dropped, so that a test starts with an empty one.
    pc::detach_stdin();
    pc::capture_transcript(true);
    pc::take_transcript();
    // initgraph writes the driver it chose back through the pointer (DETECT comes back as VGA), so
    // it gets local variables rather than the parameter's constant.
    int gd = driver, gm = 0;
    pc::initgraph(&gd, &gm, "");
    // A failed ASSERT leaves this helper, not the test that called it; the caller goes on with
    // whatever screen there is.
    ASSERT_EQ(pc::graphresult(), pc::grOk);
}

// getmaxx is the highest column, not a count: 639 means 640 columns. The value follows the driver
// in use, so it has to be asked for again after each initgraph.
int width() {
    return pc::getmaxx() + 1;
}
int height() {
    return pc::getmaxy() + 1;
}

// Copies the screen, one byte per pixel, row after row. The copy is needed because later drawing
// changes the buffer behind the pointer. Call it in graphics mode only: on the text screen
// screen_pixels returns null.
Pixels snap() {
    const std::uint8_t* p = pc::screen_pixels();
    return Pixels(p, p + static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()));
}

// Collects the coordinates of the pixels that are not colour 0. Being a sorted set, two results
// compare equal whatever order the pixels were drawn in; the colours themselves are not compared.
std::set<std::pair<int, int>> lit() {
    std::set<std::pair<int, int>> s;
    for (int y = 0; y < height(); ++y)
        for (int x = 0; x < width(); ++x)
            if (pc::getpixel(x, y)) s.emplace(x, y);
    return s;
}

// Something of everything on the screen, for drawing over.
void busy_background() {
    // Draws with the current write mode and leaves colour 7 current, so callers set exclusive-or
    // mode and their own colour afterwards. The dots run down a diagonal and start again at the
    // top: x = 477 lands on row 477, x = 480 on row 0.
    pc::setcolor(15);
    pc::bar(100, 100, 300, 200);
    pc::setcolor(4);
    pc::circle(320, 240, 90);
    pc::setcolor(7);
    pc::outtextxy(10, 300, "Background 123");
    for (int x = 0; x < 640; x += 3)
        pc::putpixel(x, x % 480, x % 16);
}

// Reads until getch reports the end of input with a negative value. Zero is kept, since it is the
// first code of an extended key. The limit of 100 ends the loop even if the end were never
// reported.
std::vector<int> keys_until_end() {
    std::vector<int> out;
    for (int k = pc::getch(); k >= 0 && out.size() < 100; k = pc::getch())
        out.push_back(k);
    return out;
}

} // namespace

// Real standard input: bytes from a file. First in the file, because the
// other tests detach standard input when they run in the same process.
TEST(SurfaceKeys, StandardInputFromAFile) {
    std::string dir = testing::TempDir();
    std::string in = dir + "/surface_keys.in";
    {
        // The inner block closes the stream, which puts the bytes on disk before standard input is
        // reopened on the file.
        std::ofstream f(in, std::ios::binary);
        // The length is given because the text holds a zero byte, where a plain C string would
        // stop after the "q".
        f << std::string("q\0D\x1b[19~", 8);
    }
    ASSERT_NE(std::freopen(in.c_str(), "rb", stdin), nullptr);
    // Both spellings of an extended key arrive as two codes: the raw pair 0, 'D' passes through as
    // 0, 68, and the escape sequence ending in 19~ becomes 0, 66.
    EXPECT_EQ(keys_until_end(), (std::vector<int>{'q', 0, 68, 0, 66}));
    EXPECT_EQ(pc::kbhit(), 0);
}

// ---- Graphics ----------------------------------------------------------------

TEST(SurfaceGraphics, InitgraphSetsAdapterAndDefaults) {
    // One adapter per case: the driver asked for, the one reported back, the highest coordinates
    // and colour, and the horizontal aspect figure against a vertical one of 10000.
    struct Case {
        int driver, want_driver, maxx, maxy, maxcolor, xasp;
    };
    for (Case c :
         {Case{pc::DETECT, pc::VGA, 639, 479, 15, 10000},
          Case{pc::EGA, pc::EGA, 639, 349, 15, 7292}, Case{pc::CGA, pc::CGA, 639, 199, 1, 4167},
          Case{pc::HERCMONO, pc::HERCMONO, 719, 347, 1, 6444}}) {
        SCOPED_TRACE(c.driver);
        pc::setcolor(3); // changed state must not survive initgraph
        pc::setwritemode(pc::XOR_PUT);
        pc::moveto(50, 50);
        int gd = c.driver, gm = 4;
        pc::initgraph(&gd, &gm, "");
        EXPECT_EQ(pc::graphresult(), pc::grOk);
        EXPECT_EQ(gd, c.want_driver);
        EXPECT_TRUE(pc::in_graphics());
        EXPECT_EQ(pc::getmaxx(), c.maxx);
        EXPECT_EQ(pc::getmaxy(), c.maxy);
        EXPECT_EQ(pc::getmaxcolor(), c.maxcolor);
        EXPECT_EQ(pc::getcolor(), c.maxcolor);
        int xasp = 0, yasp = 0;
        pc::getaspectratio(&xasp, &yasp);
        EXPECT_EQ(xasp, c.xasp);
        EXPECT_EQ(yasp, 10000);
        EXPECT_EQ(pc::getx(), 0);
        // Were exclusive-or still on, the second line would cancel the first and pixel (5, 0)
        // would read 0.
        pc::line(0, 0, 5, 0); // copy mode again: drawn twice it stays
        pc::line(0, 0, 5, 0);
        EXPECT_EQ(pc::getpixel(5, 0), c.maxcolor);
        EXPECT_EQ(pc::textheight("M"), 8);
    }
    pc::restorecrtmode();
    EXPECT_FALSE(pc::in_graphics());
    EXPECT_EQ(pc::screen_pixels(), nullptr);
}

TEST(SurfaceGraphics, UnknownDriverIsReportedOnce) {
    int gd = 42, gm = 0;
    pc::initgraph(&gd, &gm, "");
    // Reading the result also resets it, so the code is kept in r for the message; the second call
    // below must already give grOk.
    int r = pc::graphresult();
    EXPECT_NE(r, pc::grOk);
    EXPECT_STRNE(pc::grapherrormsg(r), "");
    EXPECT_EQ(pc::graphresult(), pc::grOk);
    EXPECT_FALSE(pc::in_graphics());
    EXPECT_GE(pc::registerbgidriver(pc::EGAVGA_driver), 0);
    EXPECT_LT(pc::registerbgidriver(99), 0);
}

TEST(SurfaceGraphics, TwoColourScreensKeepTheLowBit) {
    open_screen(pc::CGA);
    pc::putpixel(3, 3, 15);
    pc::setcolor(15);
    pc::line(0, 5, 2, 5);
    // Colour 15 ends in a 1 bit, so it reads back as 1 here, whether it came from putpixel or from
    // a line in the current colour.
    EXPECT_EQ(pc::getpixel(3, 3), 1);
    EXPECT_EQ(pc::getpixel(2, 5), 1);
    EXPECT_EQ(pc::getcolor(), 1);
}

TEST(SurfaceGraphics, ExclusiveOrTwiceRestoresTheScreen) {
    open_screen();
    busy_background();
    Pixels before = snap();
    // The size depends on the extent alone, so corners (0, 0) and (40, 30) give the room needed
    // for the 41 by 31 pixels captured from (90, 90).
    Pixels img(pc::imagesize(0, 0, 40, 30));
    pc::getimage(90, 90, 130, 120, img);
    // The draws are lambdas without captures, which convert to plain function pointers; that is
    // why the image is handed in as an argument.
    struct Draw {
        const char* what;
        void (*draw)(const Pixels&);
    };
    const Draw draws[] = {
        {"line", [](const Pixels&) { pc::line(20, 400, 600, 30); }},
        {"steep line", [](const Pixels&) { pc::line(300, 0, 310, 479); }},
        {"row across the screen", [](const Pixels&) { pc::line(700, 200, -50, 200); }},
        {"thick line",
         [](const Pixels&) {
             // The line style stays set between calls, so the draw puts the normal width back
             // itself; otherwise the cases after it would be drawn thick too.
             pc::setlinestyle(pc::SOLID_LINE, 255, pc::THICK_WIDTH);
             pc::line(5, 5, 630, 300);
             pc::setlinestyle(pc::SOLID_LINE, 255, pc::NORM_WIDTH);
         }},
        {"rectangle", [](const Pixels&) { pc::rectangle(50, 60, 350, 260); }},
        {"thick rectangle",
         [](const Pixels&) {
             pc::setlinestyle(pc::SOLID_LINE, 255, pc::THICK_WIDTH);
             // The box is 3 by 2 pixels and its sides are 3 pixels thick, so the sides overlap.
             // The draw must still leave a visible change and undo it the second time.
             pc::rectangle(50, 60, 52, 61);
             pc::setlinestyle(pc::SOLID_LINE, 255, pc::NORM_WIDTH);
         }},
        {"lineto",
         [](const Pixels&) {
             // lineto moves the pen to its end point, so each run has to set the start again;
             // without this the second run would not retrace the first line.
             pc::moveto(1, 1);
             pc::lineto(200, 333);
         }},
        {"image", [](const Pixels& i) { pc::putimage(280, 180, i, pc::XOR_PUT); }},
        {"image across the edge", [](const Pixels& i) { pc::putimage(620, 470, i, pc::XOR_PUT); }},
    };
    // Set after the background and the capture, which need copy mode. The mode then holds for the
    // line draws; putimage is given its operation as an argument.
    pc::setcolor(15);
    pc::setwritemode(pc::XOR_PUT);
    for (const Draw& d : draws) {
        SCOPED_TRACE(d.what);
        d.draw(img);
        // Without this check a draw that did nothing at all would pass the comparison after the
        // second run.
        EXPECT_NE(snap(), before);
        d.draw(img);
        EXPECT_EQ(snap(), before);
    }
}

// The fused exclusive-or and test gives the screen and the answer of its three
// steps: on black, on a busy background, across the right and bottom edges
// and up to them, for an image with bytes above the colours, for a rectangle
// that is not the image's own, and for images of other widths (the tronks' on
// a wider screen).
TEST(SurfaceGraphics, ExclusiveOrTestAsPutGetAndCompare) {
    // The corners name the rectangle read back after the image is put at left, top. It usually has
    // the image's extent, but "another rectangle" is 21 pixels wide for an image of 16.
    struct Case {
        const char* what;
        int left, top, right, bottom;
        std::uint8_t pixel;   // of every pixel of the image
        int iw = 16, ih = 16; // the image's width and height
    };
    for (Case c :
         {Case{"black", 400, 300, 415, 315, 15}, Case{"busy", 110, 95, 125, 110, 15},
          Case{"right edge", 630, 50, 645, 65, 9}, Case{"bottom", 50, 470, 65, 485, 9},
          Case{"last corner", 624, 464, 639, 479, 9}, Case{"high bits", 400, 300, 415, 315, 0x1F},
          Case{"another rectangle", 400, 300, 420, 315, 15},
          Case{"wider, busy", 100, 90, 118, 108, 15, 19, 19},
          Case{"wider, black", 400, 300, 440, 310, 9, 41, 11},
          Case{"wider, right edge", 620, 50, 660, 60, 9, 41, 11}}) {
        SCOPED_TRACE(c.what);
        // The whole buffer is filled with the pixel value first, and the four header bytes are
        // then overwritten: width and height, two bytes each, low byte first. A width of 41 gives
        // 41, 0.
        Pixels img(pc::imagesize(0, 0, c.iw - 1, c.ih - 1), c.pixel);
        img[0] = static_cast<std::uint8_t>(c.iw), img[1] = 0;
        img[2] = static_cast<std::uint8_t>(c.ih), img[3] = 0;
        // Room for a rectangle larger than the image: 21 by 16 pixels need 4 + 336 = 340 bytes,
        // the 16 by 16 image has 260, and twice that is 520.
        Pixels back(2 * img.size()), expect_back(2 * img.size());
        open_screen();
        busy_background();
        // The expected answer and screen come from the three separate steps. On black, the
        // exclusive-or leaves the image itself and the comparison holds; where the white bar lies
        // beneath, 15 ^ 15 gives 0 and it fails.
        pc::putimage(c.left, c.top, img, pc::XOR_PUT);
        pc::getimage(c.left, c.top, c.right, c.bottom, expect_back);
        const bool expected = pc::same_image(img, expect_back);
        const Pixels expected_screen = snap();
        // The fused call must start from the same pixels as the separate steps did, so the screen
        // is opened and the background drawn anew.
        open_screen();
        busy_background();
        EXPECT_EQ(pc::xor_put_matches(c.left, c.top, c.right, c.bottom, img, back), expected);
        EXPECT_EQ(snap(), expected_screen);
    }
}

TEST(SurfaceGraphics, ExclusiveOrRectangleFlipsEachPixelOnce) {
    open_screen();
    pc::setcolor(15);
    pc::setwritemode(pc::XOR_PUT);
    pc::rectangle(10, 10, 20, 15);
    // The box is 11 wide and 6 high. Two rows of 11 and, without the corners, two columns of 4
    // make 30 pixels; a corner drawn by both its sides would flip twice and vanish.
    EXPECT_EQ(lit().size(), 2u * 11 + 2u * 4);
    for (auto [x, y] : {std::pair{10, 10}, {20, 10}, {10, 15}, {20, 15}})
        EXPECT_EQ(pc::getpixel(x, y), 15);
    // Here the four sides fall on one pixel. An even number of flips would leave it black.
    pc::rectangle(30, 30, 30, 30); // a single point
    EXPECT_EQ(pc::getpixel(30, 30), 15);
}

TEST(SurfaceGraphics, LinesIncludeBothEndPointsWhicheverWayDrawn) {
    struct Case {
        int x1, y1, x2, y2;
        // The longer of the two distances plus one: from x = 100 to x = 3 is 97 steps, so 98
        // pixels. A line whose ends coincide is 1 pixel.
        std::size_t pixels;
    };
    for (Case c : {Case{10, 10, 20, 10, 11}, Case{10, 10, 10, 30, 21}, Case{0, 0, 9, 9, 10},
                   Case{5, 7, 5, 7, 1}, Case{100, 50, 3, 20, 98}, Case{40, 300, 47, 100, 201}}) {
        SCOPED_TRACE(testing::Message() << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2);
        open_screen();
        pc::line(c.x1, c.y1, c.x2, c.y2);
        auto forward = lit();
        EXPECT_EQ(forward.size(), c.pixels);
        EXPECT_TRUE(forward.count({c.x1, c.y1}));
        EXPECT_TRUE(forward.count({c.x2, c.y2}));
        pc::clearviewport();
        // The same line from the other end. Where the exact line passes halfway between two
        // pixels, the choice must not depend on the direction, or the two sets would differ.
        pc::line(c.x2, c.y2, c.x1, c.y1);
        EXPECT_EQ(lit(), forward);
    }
}

// The pixels of a line by the exact formula, one division per pixel: along
// the major axis u, the minor coordinate is v1 + dv (u - u1) / du rounded,
// halves upward; a thick line adds the pixels beside it on the minor axis.
Pixels divided_line(long long x1, long long y1, long long x2, long long y2, int half) {
    // 64 bits are too few: with ends near INT_MIN and INT_MAX, dv reaches about 2^32 and u - u1
    // about 2^31, so the doubled product comes to about 2^64. __extension__ keeps pedantic builds
    // from complaining about the type.
    __extension__ using wide = __int128;
    Pixels out(static_cast<std::size_t>(width()) * static_cast<std::size_t>(height()), 0);
    // On a tie x is the major axis, so a thick line at 45 degrees gets its extra pixels above and
    // below, not left and right.
    const bool xmajor = std::llabs(x2 - x1) >= std::llabs(y2 - y1);
    long long u1 = xmajor ? x1 : y1, v1 = xmajor ? y1 : x1;
    long long u2 = xmajor ? x2 : y2, v2 = xmajor ? y2 : x2;
    // Going up along the major axis makes du zero or positive, which the rounding below relies on,
    // and makes the result independent of which end came first.
    if (u1 > u2) {
        std::swap(u1, u2);
        std::swap(v1, v2);
    }
    const long long du = u2 - u1, dv = v2 - v1;
    // Only the major axis is clipped here, which keeps the loop to at most one step per column or
    // row of the screen however long the line is. The minor coordinate is checked pixel by pixel.
    const long long lo = std::max(u1, 0LL), hi = std::min(u2, (xmajor ? width() : height()) - 1LL);
    for (long long u = lo; u <= hi; ++u) {
        wide v = v1;
        // du is 0 only when both ends coincide, since the major axis has the larger distance; the
        // minor coordinate is then simply v1.
        if (du != 0) {
            // Adding du over a denominator of 2 du adds one half before rounding down. With dv =
            // 1, du = 2 and one step, 4 / 4 gives 1, so 0.5 goes up; with dv = -1, 0 / 4 gives 0,
            // so -0.5 goes up as well.
            const wide num = 2 * static_cast<wide>(dv) * (u - u1) + du,
                       den = 2 * static_cast<wide>(du);
            // Integer division cuts toward zero, so a negative quotient with a remainder needs one
            // less to be rounded down. With dv = -3, du = 4 and one step, -2 / 8 cuts to 0 and
            // becomes -1, the nearest to -0.75.
            v += num / den - ((num % den != 0 && num < 0) ? 1 : 0);
        }
        for (int k = -half; k <= half; ++k) {
            // The bounds are tested in the wide type, before the casts to an unsigned index; a
            // far-off or negative coordinate cast first would give a wrong index.
            const wide x = xmajor ? u : v + k, y = xmajor ? v + k : u;
            if (x >= 0 && y >= 0 && x < width() && y < height())
                out[static_cast<std::size_t>(y) * static_cast<std::size_t>(width()) +
                    static_cast<std::size_t>(x)] = 15;
        }
    }
    return out;
}

TEST(SurfaceGraphics, LinesAreTheExactLineRounded) {
    open_screen();
    // The seed is fixed, so each run tests the same 3000 lines and a failure can be repeated.
    unsigned seed = 12345;
    auto next = [&seed](long long lo, long long hi) {
        seed = seed * 1103515245u + 12345u;
        // The shift stretches the 32-bit state to 48 bits, so that the remainder can reach across
        // the widest range, 2^32 - 1 values when reach is INT_MAX. The result includes both lo and
        // hi.
        const unsigned long long r = (static_cast<unsigned long long>(seed) << 16) ^ (seed >> 8);
        return lo + static_cast<long long>(r % static_cast<unsigned long long>(hi - lo + 1));
    };
    for (int i = 0; i < 3000; ++i) {
        // Mostly near the screen, some far off it, where clipping starts far along the line.
        const long long reach = i % 5 == 0 ? INT_MAX : 800;
        const int x1 = static_cast<int>(next(-reach, reach)),
                  y1 = static_cast<int>(next(-reach, reach));
        const int x2 = static_cast<int>(next(-reach, reach));
        const int y2 = i % 7 == 1 ? y1 : static_cast<int>(next(-reach, reach)); // some rows
        const int half = i % 3 == 0 ? 1 : 0;
        SCOPED_TRACE(testing::Message()
                     << x1 << "," << y1 << " " << x2 << "," << y2 << " " << half);
        pc::setlinestyle(pc::SOLID_LINE, 255, half ? pc::THICK_WIDTH : pc::NORM_WIDTH);
        pc::clearviewport();
        pc::line(x1, y1, x2, y2);
        // divided_line writes 15, the colour that initgraph leaves current on this screen, so
        // whole screens can be compared. The ASSERT stops at the first line that differs, with its
        // coordinates in the trace.
        ASSERT_TRUE(snap() == divided_line(x1, y1, x2, y2, half));
    }
}

TEST(SurfaceGraphics, ThickLinesAreThreePixelsAcross) {
    open_screen();
    pc::setlinestyle(pc::SOLID_LINE, 255, pc::THICK_WIDTH);
    pc::line(10, 20, 30, 20);
    pc::line(100, 50, 100, 60);
    for (int x = 10; x <= 30; ++x)
        for (int y : {19, 20, 21})
            EXPECT_EQ(pc::getpixel(x, y), 15) << x << "," << y;
    for (int y = 50; y <= 60; ++y)
        for (int x : {99, 100, 101})
            EXPECT_EQ(pc::getpixel(x, y), 15) << x << "," << y;
    // The count shows that thickness is added sideways only: the ends are not lengthened, so 21
    // columns by 3 and 3 columns by 11 rows make 96 pixels.
    EXPECT_EQ(lit().size(), 3u * 21 + 3u * 11);
}

TEST(SurfaceGraphics, PenMovesWithLinetoAndMoverelOnly) {
    open_screen();
    pc::moveto(10, 20);
    pc::line(0, 0, 5, 5);
    EXPECT_EQ(std::pair(pc::getx(), pc::gety()), std::pair(10, 20));
    // The pen goes from (10, 20) to (15, 10), and lineto has to start there; the pixel checks
    // below look at both ends of that line.
    pc::moverel(5, -10);
    pc::lineto(40, 10);
    EXPECT_EQ(std::pair(pc::getx(), pc::gety()), std::pair(40, 10));
    EXPECT_EQ(pc::getpixel(15, 10), 15);
    EXPECT_EQ(pc::getpixel(40, 10), 15);
    pc::circle(100, 100, 10);
    pc::arc(100, 100, 0, 90, 20);
    EXPECT_EQ(pc::getx(), 40);
}

// Far-off coordinates clip without trouble: the on-screen part is exact, and
// nothing walks the off-screen extent.
TEST(SurfaceGraphics, FarOffDrawingIsClipped) {
    open_screen();
    // The distance between these ends is 2^32 - 1, more than an int can hold.
    pc::line(INT_MIN, 100, INT_MAX, 100);
    auto row = lit();
    EXPECT_EQ(row.size(), 640u);
    EXPECT_TRUE(row.count({0, 100}) && row.count({639, 100}));
    pc::clearviewport();
    // The line runs at 45 degrees through the origin, so it crosses the screen in the pixels (n,
    // n) from 0 to 479: 480 of them, the height being the smaller extent.
    pc::line(-2000000000, -2000000000, 2000000000, 2000000000);
    EXPECT_EQ(pc::getpixel(0, 0), 15);
    EXPECT_EQ(pc::getpixel(479, 479), 15);
    EXPECT_EQ(lit().size(), 480u);
    pc::clearviewport();
    // None of the calls from here to the first putimage may leave a pixel; the count of 25 further
    // down covers them together.
    pc::circle(320, 240, INT_MAX);
    pc::circle(INT_MIN, INT_MAX, 5);
    pc::arc(320, 240, -720, 720, 2000000000);
    pc::outtextxy(INT_MAX - 3, 10, "far");
    pc::outtextxy(-1000000, INT_MIN, "far");
    Pixels img(pc::imagesize(0, 0, 9, 9), 15);
    img[0] = 10, img[1] = 0, img[2] = 10, img[3] = 0;
    // Left plus width exceeds INT_MAX here, so the clipping has to cope with a right edge that
    // does not fit an int.
    pc::putimage(INT_MAX - 5, INT_MIN + 5, img, pc::COPY_PUT);
    // Of the 10 by 10 image, columns and rows 0 to 4 fall off the screen; 5 by 5 pixels remain.
    pc::putimage(-5, -5, img, pc::COPY_PUT);
    EXPECT_EQ(lit().size(), 25u); // the corner of the last image only
    pc::bar(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
    EXPECT_EQ(lit().size(), 640u * 480u);
}

TEST(SurfaceGraphics, FloodFillStopsAtTheBorderColour) {
    open_screen();
    pc::setcolor(15);
    pc::rectangle(10, 10, 50, 40);
    pc::setcolor(7);
    pc::rectangle(60, 10, 90, 40); // another colour outside: untouched
    pc::line(10, 10, 50, 40);      // a diagonal splits the box: the fill stays on its side
    pc::setcolor(15);
    pc::line(10, 10, 50, 40);
    pc::putpixel(40, 15, 4); // inside: filled over
    pc::floodfill(45, 12, 15);
    EXPECT_EQ(pc::getpixel(45, 12), 15);
    EXPECT_EQ(pc::getpixel(40, 15), 15);
    // Neighbouring pixels of the diagonal often touch at their corners only. A fill that also
    // spread through corners would slip across here.
    EXPECT_EQ(pc::getpixel(12, 38), 0); // other side of the diagonal
    EXPECT_EQ(pc::getpixel(5, 5), 0);
    EXPECT_EQ(pc::getpixel(70, 20), 0);
    EXPECT_EQ(pc::getpixel(60, 20), 7);
    Pixels before = snap();
    pc::floodfill(10, 10, 15); // on the border: nothing
    pc::floodfill(-1, 5, 15);  // off the screen: nothing
    EXPECT_EQ(snap(), before);
    // With 7 as the border, the fill starts inside the grey box and must reach its far inner
    // corner (89, 39) without crossing the edge.
    pc::floodfill(70, 20, 7); // filled in white up to a grey border
    EXPECT_EQ(pc::getpixel(70, 20), 15);
    EXPECT_EQ(pc::getpixel(89, 39), 15);
    EXPECT_EQ(pc::getpixel(60, 20), 7);
    EXPECT_EQ(pc::getpixel(95, 20), 0);
    // Grey is no border this time. The untouched lower half of the white box, at (12, 38), must
    // stay black because white encloses it.
    pc::floodfill(0, 479, 15); // everything outside the white box
    EXPECT_EQ(pc::getpixel(70, 20), 15);
    EXPECT_EQ(pc::getpixel(12, 38), 0);
}

TEST(SurfaceGraphics, BarAndClearviewport) {
    open_screen();
    pc::setcolor(3);
    pc::bar(20, 10, 10, 5); // corners in any order, highest colour, no outline
    EXPECT_EQ(lit().size(), 11u * 6u);
    EXPECT_EQ(pc::getpixel(10, 5), 15);
    EXPECT_EQ(pc::getpixel(20, 10), 15);
    pc::moveto(7, 7);
    pc::clearviewport();
    EXPECT_TRUE(lit().empty());
    EXPECT_EQ(pc::getx(), 0);
}

// Extents of circles on screens whose pixels are not square: the height in
// pixels is the radius times xasp / yasp, so they look round on the monitor.
TEST(SurfaceGraphics, CirclesAreRoundOnTheMonitor) {
    // The expected values are 100 * xasp / 10000, rounded: 72.92 gives 73 on EGA, 41.67 gives 42
    // on CGA and 64.44 gives 64 on HERCMONO.
    struct Case {
        int driver, half_height; // for radius 100
    };
    for (Case c :
         {Case{pc::VGA, 100}, Case{pc::EGA, 73}, Case{pc::CGA, 42}, Case{pc::HERCMONO, 64}}) {
        SCOPED_TRACE(c.driver);
        open_screen(c.driver);
        pc::circle(300, 150, 100);
        // The extremes start the wrong way round, so the first lit pixel sets all four.
        int minx = INT_MAX, maxx = INT_MIN, miny = INT_MAX, maxy = INT_MIN;
        for (auto [x, y] : lit()) {
            minx = std::min(minx, x), maxx = std::max(maxx, x);
            miny = std::min(miny, y), maxy = std::max(maxy, y);
        }
        EXPECT_EQ(minx, 200);
        EXPECT_EQ(maxx, 400);
        EXPECT_EQ(miny, 150 - c.half_height);
        EXPECT_EQ(maxy, 150 + c.half_height);
        // Closed: a fill inside stays inside.
        pc::floodfill(300, 150, pc::getmaxcolor());
        EXPECT_EQ(pc::getpixel(300, 150), pc::getmaxcolor());
        // This point lies 5 pixels outside the left edge and the next one 2 rows above the top; a
        // gap in the outline would let the fill reach them.
        EXPECT_EQ(pc::getpixel(195, 150), 0);
        EXPECT_EQ(pc::getpixel(300, 150 - c.half_height - 2), 0);
    }
}

TEST(SurfaceGraphics, ArcsRunCounterclockwiseFromThreeOClock) {
    open_screen();
    // Rows count downward on the screen, so 90 degrees is at y = 100 - 20 = 80, and the quarter
    // lies at x >= 100 and y <= 100.
    pc::arc(100, 100, 0, 90, 20); // upper right quarter
    for (auto [x, y] : lit()) {
        EXPECT_GE(x, 100);
        EXPECT_LE(y, 100);
    }
    EXPECT_EQ(pc::getpixel(120, 100), 15);
    EXPECT_EQ(pc::getpixel(100, 80), 15);
    pc::clearviewport();
    // An end angle below the start means passing 360: the arc runs from 150 to 390 degrees, by way
    // of 180 at (80, 100) and 270 at (100, 120), and leaves out 90.
    pc::arc(100, 100, 150, 30, 20); // through 270 degrees: the bottom, not the top
    EXPECT_EQ(pc::getpixel(100, 120), 15);
    EXPECT_EQ(pc::getpixel(100, 80), 0);
    EXPECT_EQ(pc::getpixel(80, 100), 15);
}

TEST(SurfaceGraphics, TextMetricsAndGlyphPixels) {
    open_screen();
    EXPECT_EQ(pc::textwidth("DESTROYED!"), 80);
    EXPECT_EQ(pc::textheight("M"), 8);
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, 5);
    // Six characters of 8 pixels at five times the size: 6 * 8 * 5 = 240 wide and 8 * 5 = 40 high.
    EXPECT_EQ(pc::textwidth("BATTLE"), 240);
    EXPECT_EQ(pc::textheight("BATTLE"), 40);
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, 1);

    // The 8x8 "A" of the console font, drawn in the colour over a grey
    // background that stays where the glyph has no pixel.
    const char* A[8] = {"..###...", ".##.##..", "##...##.", "#######.",
                        "##...##.", "##...##.", "##...##.", "........"};
    for (int size : {1, 2}) {
        SCOPED_TRACE(size);
        pc::clearviewport();
        pc::setcolor(7);
        pc::bar(0, 0, 20, 20);
        pc::setcolor(7);
        // The lines make a grey field 41 by 40 pixels, enough for the glyph at (3, 2) even at
        // double size, where it ends at column 18 and row 17.
        for (int y = 0; y < 40; ++y)
            pc::line(0, y, 40, y);
        pc::setcolor(12);
        pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, size);
        pc::outtextxy(3, 2, "A");
        // Each font pixel becomes a square of size by size. Dividing by size finds the font pixel
        // for a screen pixel: at size 2, columns 4 and 5 both show font column 2.
        for (int y = 0; y < 8 * size; ++y)
            for (int x = 0; x < 8 * size; ++x)
                EXPECT_EQ(pc::getpixel(3 + x, 2 + y), A[y / size][x / size] == '#' ? 12 : 7)
                    << x << "," << y;
    }
}

TEST(SurfaceGraphics, SavedRectanglesRoundTripAndCompareByBytes) {
    open_screen();
    // Four header bytes and one byte per pixel, both corners included: 16 by 11 gives 180. The
    // corners may come in either order, as the next line shows.
    EXPECT_EQ(pc::imagesize(10, 10, 25, 20), 4u + 16u * 11u);
    EXPECT_EQ(pc::imagesize(25, 20, 10, 10), 4u + 16u * 11u);
    busy_background();
    Pixels a(pc::imagesize(0, 0, 15, 15)), b(a.size()), black(a.size());
    pc::getimage(120, 150, 135, 165, a);
    // An empty area, saved to wipe out the copy put at (560, 300). That place was empty too, which
    // the final comparison with before depends on.
    pc::getimage(560, 400, 575, 415, black);
    Pixels before = snap();
    pc::putimage(560, 300, a, pc::COPY_PUT);
    pc::getimage(560, 300, 575, 315, b);
    EXPECT_EQ(a, b); // equal pixels, equal bytes
    pc::bar(120, 150, 135, 165);
    pc::putimage(120, 150, a, pc::COPY_PUT);
    pc::putimage(560, 300, black, pc::COPY_PUT);
    EXPECT_EQ(snap(), before) << "copies put back restore what they saved";
    // The header keeps the full 16 by 16 extent although only 10 by 10 pixels are on the screen. b
    // held white pixels until now, so the 0 in its last byte must have been written by this call.
    pc::getimage(630, 470, 645, 485, b); // partly off the screen: black there
    EXPECT_EQ(b[4 + 15 * 16 + 15], 0);
    EXPECT_EQ(b[0], 16);
    EXPECT_EQ(b[2], 16);
}

TEST(SurfaceGraphics, ImagesThatDoNotFitTheirBufferAreRefused) {
    open_screen();
    busy_background();
    Pixels before = snap();
    // One byte short of the 104 needed, and filled with 0xAA so that even a partial write would
    // show.
    Pixels small(pc::imagesize(0, 0, 9, 9) - 1, 0xAA);
    pc::getimage(0, 0, 9, 9, small); // capture into too little room: nothing written
    EXPECT_EQ(small, Pixels(small.size(), 0xAA));
    // In turn: no header, a header cut off after three bytes, too few pixels for the extent, and
    // the largest extent the header can state with a single pixel behind it.
    const Pixels bad[] = {
        {},
        {10, 0, 10},
        {10, 0, 10, 0, 1, 2, 3}, // claims 100 pixels
        {0xFF, 0xFF, 0xFF, 0xFF, 1},
    };
    for (const Pixels& img : bad)
        pc::putimage(5, 5, img, pc::COPY_PUT);
    EXPECT_EQ(snap(), before);
    // A complete header with extent 0 by 0 draws nothing.
    Pixels empty{0, 0, 0, 0};
    pc::putimage(5, 5, empty, pc::XOR_PUT);
    EXPECT_EQ(snap(), before);
}

// Images compare by extent and pixels; what a buffer holds after its image is
// no part of it, and a buffer too short for its image matches nothing.
TEST(SurfaceGraphics, SameImageComparesExtentAndPixels) {
    open_screen();
    busy_background();
    // b has twice the room and is filled with 0x55, so the bytes behind its image differ from
    // anything a holds; the images must match all the same.
    Pixels a(pc::imagesize(0, 0, 3, 2)), b(2 * a.size(), 0x55);
    pc::getimage(0, 0, 3, 2, a);
    pc::getimage(0, 0, 3, 2, b);
    EXPECT_TRUE(pc::same_image(a, b));
    // 3 by 4 pixels take as many bytes as the 4 by 3 of a, so the length cannot tell the two
    // apart; the extent must.
    Pixels wide(pc::imagesize(0, 0, 2, 3));
    pc::getimage(0, 0, 2, 3, wide);
    // Changes the last pixel of the image in b, not the bytes behind it. It has to follow the
    // check above that expects a match.
    b[a.size() - 1] ^= 1;
    const Pixels shorter(a.begin(), a.end() - 1);
    EXPECT_FALSE(pc::same_image(a, b));
    EXPECT_FALSE(pc::same_image(a, wide));
    EXPECT_FALSE(pc::same_image(a, shorter));
    EXPECT_FALSE(pc::same_image(shorter, a));
}

// ---- Console -------------------------------------------------------------------

TEST(SurfaceConsole, TranscriptEndsLinesAtLineFeedsMovesAndClears) {
    pc::capture_transcript(true);
    // A move ends any line that an earlier test left unfinished, and the next call then drops that
    // text.
    pc::gotoxy(1, 1);
    pc::take_transcript();
    pc::printf("one");
    pc::printf(" two\n");
    pc::gotoxy(5, 5); // nothing on the line: no line end
    pc::printf("three");
    pc::gotoxy(1, 1);
    pc::printf("4\r\n");
    pc::cprintf("five");
    pc::clrscr();
    pc::printf("%d%%", 6);
    pc::gotoxy(81, 1); // ignored: no move, the line goes on
    pc::printf("7");
    // The move after "three" and clrscr after "five" each add the line end that was not printed,
    // the return before the line feed leaves nothing, and the refused move keeps "6%" and "7"
    // together.
    EXPECT_EQ(pc::take_transcript(), "one two\nthree\n4\nfive\n6%7");
    EXPECT_EQ(pc::take_transcript(), "");
    // Taking the transcript did not end the line "6%7", so shutdown adds its line end. The second
    // shutdown finds no open line and adds nothing.
    pc::shutdown(); // the run ends within a line: the transcript ends it
    pc::shutdown();
    EXPECT_EQ(pc::take_transcript(), "\n");
}

// Nothing a program prints can drive the terminal: the transcript shows what
// the text screen shows, a glyph for every byte the console does not act on.
TEST(SurfaceConsole, TranscriptShowsControlAndHighBytesAsTheirGlyphs) {
    // Each pair is what is printed and what the transcript must hold. An escape byte turns into a
    // left arrow, so the rest of its sequence is plain text; the bell leaves no trace, while tab
    // and backspace go through unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"\x1b[2J\x1b]0;t\a", "\u2190[2J\u2190]0;t"},
        {"\x01\x1a\x1f\x7f", "\u263a\u2192\u25bc\u2302"},
        {"\x80\x82\xc9\xcd\xbb\xe1\xfe\xff", "\u00c7\u00e9\u2554\u2550\u2557\u00df\u25a0\u00a0"},
        {"a\tb\r\nc\bd", "a\tb\nc\bd"}, // what the console acts on
    };
    pc::capture_transcript(true);
    for (const auto& [printed, shown] : cases) {
        pc::take_transcript();
        pc::printf("%s", printed);
        EXPECT_EQ(pc::take_transcript(), shown) << printed;
    }
}

TEST(SurfaceConsole, GotoxyIgnoresPositionsOutsideTheScreen) {
    pc::capture_transcript(true);
    pc::gotoxy(10, 5);
    // Columns run from 1 to 80 and rows from 1 to 25; the values tried lie just outside each
    // limit, and one pair is negative in both.
    for (auto [c, r] : {std::pair{0, 5}, {81, 5}, {10, 0}, {10, 26}, {-3, -3}}) {
        pc::gotoxy(c, r);
        EXPECT_EQ(pc::wherex(), 10);
        EXPECT_EQ(pc::wherey(), 5);
    }
    pc::gotoxy(80, 25);
    EXPECT_EQ(pc::wherex(), 80);
    pc::printf("x"); // the last cell: the screen scrolls, the cursor wraps
    EXPECT_EQ(pc::wherex(), 1);
    EXPECT_EQ(pc::wherey(), 25);
}

TEST(SurfaceConsole, TextOnTheGraphicsScreenFillsTheCursorCell) {
    struct Case {
        // The cells divide the screen into 80 columns and 25 rows, rounded down: 480 / 25 gives 19
        // on VGA, and 720 / 80 by 348 / 25 gives 9 by 13 on HERCMONO.
        int driver, cell_w, cell_h;
    };
    for (Case c : {Case{pc::VGA, 8, 19}, Case{pc::EGA, 8, 14}, Case{pc::CGA, 8, 8},
                   Case{pc::HERCMONO, 9, 13}}) {
        SCOPED_TRACE(c.driver);
        open_screen(c.driver);
        EXPECT_EQ(pc::text_cell_width(), c.cell_w);
        EXPECT_EQ(pc::text_cell_height(), c.cell_h);
        // The whole screen is lit first, since a black cell background would not show on a black
        // screen.
        pc::bar(0, 0, pc::getmaxx(), pc::getmaxy());
        pc::gotoxy(3, 2);
        pc::printf(" A");
        // gotoxy counts from 1, so column 3, row 2 starts two cell widths across and one cell
        // height down: (16, 19) on VGA.
        int x0 = 2 * c.cell_w, y0 = c.cell_h;
        int lit_in_a = 0;
        for (int y = y0; y < y0 + c.cell_h; ++y)
            for (int x = x0; x < x0 + 2 * c.cell_w; ++x) {
                int p = pc::getpixel(x, y);
                if (x < x0 + c.cell_w)
                    EXPECT_EQ(p, 0) << "the space is an opaque black cell";
                else
                    lit_in_a += p == pc::getmaxcolor();
            }
        EXPECT_GT(lit_in_a, 12);
        EXPECT_EQ(pc::getpixel(x0 - 1, y0), pc::getmaxcolor()); // beside the cells: untouched
        EXPECT_EQ(pc::getpixel(x0, y0 - 1), pc::getmaxcolor());
        pc::clrscr();
        EXPECT_EQ(pc::getpixel(x0 + c.cell_w + 2, y0 + 4), 0);
        EXPECT_EQ(std::pair(pc::wherex(), pc::wherey()), std::pair(1, 1));
    }
}

TEST(SurfaceConsole, TheBottomLineScrollsTheConsoleUp) {
    open_screen(pc::CGA);
    pc::gotoxy(1, 25);
    pc::printf("#\n");
    // The "#" moved from the last cell row to the one above it.
    auto row_lit = [](int row) {
        int n = 0;
        for (int y = row * 8; y < row * 8 + 8; ++y)
            for (int x = 0; x < 8; ++x)
                n += pc::getpixel(x, y);
        return n;
    };
    EXPECT_GT(row_lit(23), 0);
    EXPECT_EQ(row_lit(24), 0);
}

TEST(SurfaceConsole, ScanfReadsOneNumber) {
    struct Case {
        std::string typed;
        int result;
        float value;
        const char* echo;
    };
    // The echo is the finished line, not the keys pressed: "1\b\b37" appears as 37, the second
    // backspace having nothing left to remove. Result 1 means a number was read, 0 that the text
    // was none, and -1 that the input had ended.
    const Case cases[] = {
        {"2.5\r", 1, 2.5F, "2.5\n"},
        {"  -4e2\n", 1, -400.0F, "  -4e2\n"},
        {"12x\r", 1, 12.0F, "12x\n"},
        {"1\b\b37\r", 1, 37.0F, "37\n"},
        {std::string("\0;8\r", 4), 1, 8.0F, "8\n"}, // an extended key (F1) is no text
        {".5e\r", 1, 0.5F, ".5e\n"},
        {"abc\r", 0, 9.0F, "abc\n"},
        {"-\r", 0, 9.0F, "-\n"},
        {"1e99\r", 0, 9.0F, "1e99\n"}, // beyond a float: no number
        {"77", 1, 77.0F, "77\n"},      // input ends within the line
        {"", -1, 9.0F, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed));
        pc::capture_transcript(true);
        pc::take_transcript();
        pc::detach_stdin();
        pc::feed_input(c.typed);
        // A value none of the numbers typed here has, so a read that fails must be seen to leave
        // the variable alone.
        float v = 9.0F;
        EXPECT_EQ(pc::scanf("%f", &v), c.result);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(pc::take_transcript(), c.echo);
        while (pc::scanf("%f", &v) >= 0) { // what is left of the line, for the next case
        }
    }
}

// What follows a number stays for the next read, which goes on from there
// without a new line; text that is no number costs the rest of its line; and
// one read takes at most one new line, however the keys arrive.
TEST(SurfaceConsole, ScanfReadsOnFromTheRestOfTheLine) {
    struct Case {
        std::string typed;
        // One variable serves the whole sequence, so after a failed read the expected value is the
        // one from the read before, as in {0, 12.0F}.
        std::vector<std::pair<int, float>> reads; // result and value after each read
        const char* echo;
    };
    // An extended key is two bytes, so 254 zero bytes are 127 keys. Of the 200 ignored keys, 127
    // use up the first line, which reads as no number; the other 73 and the "5" make up the
    // second.
    const std::string nuls(2 * 127, '\0'), ctrl_a(200, '\x01');
    // In "12x 5", the first read takes 12 and leaves "x 5". The second finds no number and drops
    // all of that, the 5 included, so the third has to take the next line and gets 7.
    const Case cases[] = {
        {"3 4\n6\n", {{1, 3.0F}, {1, 4.0F}, {1, 6.0F}, {-1, 6.0F}}, "3 4\n6\n"},
        {"abc\n6\n", {{0, 9.0F}, {1, 6.0F}, {-1, 6.0F}}, "abc\n6\n"},
        {"x 5\r\n6\r\n", {{0, 9.0F}, {1, 6.0F}, {-1, 6.0F}}, "x 5\n6\n"},
        {"12x 5\r7\r", {{1, 12.0F}, {0, 12.0F}, {1, 7.0F}}, "12x 5\n7\n"},
        {"\r8\r", {{0, 9.0F}, {1, 8.0F}}, "\n8\n"},
        {nuls + "5\r", {{0, 9.0F}, {1, 5.0F}}, "\n5\n"},   // 127 extended keys fill a line
        {ctrl_a + "5\r", {{0, 9.0F}, {1, 5.0F}}, "\n5\n"}, // ignored keys count as well
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.typed.substr(0, 12)));
        pc::capture_transcript(true);
        pc::take_transcript();
        pc::detach_stdin();
        pc::feed_input(c.typed);
        float v = 9.0F;
        for (const auto& [result, value] : c.reads) {
            EXPECT_EQ(pc::scanf("%f", &v), result);
            EXPECT_EQ(v, value);
        }
        EXPECT_EQ(pc::take_transcript(), c.echo);
        while (pc::scanf("%f", &v) >= 0) {
        }
    }
}

// ---- Keys ----------------------------------------------------------------------

TEST(SurfaceKeys, HeadlessBytesBecomeKeyCodes) {
    struct Case {
        std::string bytes;
        std::vector<int> codes;
    };
    // Function keys and arrows come out as 0 and a second code, whichever escape form they arrive
    // in. An unknown or unfinished sequence is passed on byte by byte, an escape before another
    // escape stands alone, and a zero byte with nothing after it is dropped.
    const Case cases[] = {
        {"a\r ", {'a', 13, ' '}},
        {std::string("\0;\0D", 4), {0, 59, 0, 68}},
        {"\x1bOP\x1bOS", {0, 59, 0, 62}},
        {"\x1b[15~\x1b[21~x", {0, 63, 0, 68, 'x'}},
        {"\x1b[[A\x1b[[E", {0, 59, 0, 63}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {0, 72, 0, 80, 0, 77, 0, 75}},
        {"\x1b", {27}},
        {"\x1b\x1b[A", {27, 0, 72}},
        {"\x1b[Zq", {27, '[', 'Z', 'q'}},
        {"\x1b[2", {27, '[', '2'}}, // cut short by the end of input
        {std::string("z\0", 2), {'z'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        pc::detach_stdin();
        pc::feed_input(c.bytes);
        EXPECT_NE(pc::kbhit(), 0);
        EXPECT_EQ(keys_until_end(), c.codes);
        EXPECT_EQ(pc::kbhit(), 0);
        EXPECT_EQ(pc::getch(), -1) << "input has ended: waits return at once";
    }
}

TEST(SurfaceKeys, KbhitConsumesNothing) {
    pc::detach_stdin();
    pc::feed_input("k");
    EXPECT_NE(pc::kbhit(), 0);
    EXPECT_NE(pc::kbhit(), 0);
    EXPECT_EQ(pc::getch(), 'k');
    EXPECT_EQ(pc::kbhit(), 0);
}

// ---- Files ---------------------------------------------------------------------

namespace {
// Binary mode, so that carriage returns and Ctrl-Z show up as they are on disk. A file that cannot
// be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
} // namespace

TEST(SurfaceFiles, TextModeTranslatesLineEndsBothWays) {
    std::string path = testing::TempDir() + "/surface_text.txt";
    std::remove(path.c_str());
    int fd =
        pc::open(path.c_str(), pc::Open::write_only | pc::Open::create | pc::Open::truncate, 0644);
    ASSERT_GE(fd, 0);
    // The result counts the caller's 7 bytes, not the 10 that reach the disk once each of the
    // three line feeds has its carriage return.
    EXPECT_EQ(pc::write(fd, "ab\ncd\n\n", 7), 7);
    ASSERT_EQ(pc::close(fd), 0);
    EXPECT_EQ(slurp(path), "ab\r\ncd\r\n\r\n");

    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        // Written past the layer under test, so the 13 bytes are on disk exactly as listed: a line
        // end, a lone carriage return, and text behind a Ctrl-Z.
        f << "x\r\ny\rz\x1arest\r\n";
    }
    fd = pc::open(path.c_str(), pc::Open::read_only);
    ASSERT_GE(fd, 0);
    // The length is that of the raw file, 13, although a text-mode read delivers only 4 bytes
    // before the Ctrl-Z.
    EXPECT_EQ(pc::filelength(fd), 13);
    char buf[64] = {};
    EXPECT_EQ(pc::read(fd, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "x\nyz");
    EXPECT_EQ(pc::read(fd, buf, sizeof buf), 0) << "Ctrl-Z ends the file";
    // Seeking back also lifts the end that Ctrl-Z had set, so the reads can start over.
    EXPECT_EQ(pc::lseek(fd, 0, SEEK_SET), 0);
    // Delivering 2 bytes takes 3 from the file, "x\r\n"; the count returned is of what the caller
    // receives.
    EXPECT_EQ(pc::read(fd, buf, 2), 2) << "a short read still drops the carriage return";
    EXPECT_EQ(std::string(buf, 2), "x\n");
    pc::close(fd);

    // With the binary flag nothing is translated, and Ctrl-Z is a byte like the others.
    fd = pc::open(path.c_str(), pc::Open::read_only | pc::Open::binary);
    EXPECT_EQ(pc::read(fd, buf, sizeof buf), 13);
    EXPECT_EQ(std::string(buf, 13), "x\r\ny\rz\x1arest\r\n");
    pc::close(fd);
}

TEST(SurfaceFiles, OpenCreatesWithTheModeAndFailsWithErrno) {
    std::string path = testing::TempDir() + "/surface_mode.bin";
    std::remove(path.c_str());
    int fd =
        pc::open(path.c_str(), pc::Open::write_only | pc::Open::create | pc::Open::binary, 0744);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pc::write(fd, "a\nb", 3), 3);
    EXPECT_EQ(pc::fsync(fd), 0);
    pc::close(fd);
    EXPECT_EQ(slurp(path), "a\nb");
    std::string moved = path + ".moved";
    EXPECT_EQ(pc::rename(path.c_str(), moved.c_str()), 0);
    // Cleared first, so that ENOENT can only come from the open that follows.
    errno = 0;
    EXPECT_EQ(pc::open(path.c_str(), pc::Open::read_only), -1);
    EXPECT_EQ(errno, ENOENT);
    std::remove(moved.c_str());
}

// ---- Runtime -------------------------------------------------------------------

TEST(SurfaceRuntime, RandFollowsTheLinearCongruentialGenerator) {
    // Exact values pin the sequence of a seed: a different multiplier, increment or choice of bits
    // would fail here.
    pc::srand(1);
    for (int want : {346, 130, 10982, 1090, 11656})
        EXPECT_EQ(pc::rand(), want);
    pc::srand(12345);
    for (int want : {15301, 24996, 10921})
        EXPECT_EQ(pc::rand(), want);
    pc::srand(0xFFFFFFFFu);
    for (int i = 0; i < 1000; ++i) {
        int r = pc::rand();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 32767);
    }
}

TEST(SurfaceRuntime, FnsplitCutsNameAndExtension) {
    struct Case {
        const char *path, *dir, *name, *ext;
    };
    // The name is cut to 8 characters and the extension to the dot and 3 more. The last dot
    // separates them, as in "two.dots.r", but a dot in a directory does not count, as in
    // "d.x/noext".
    for (Case c : {Case{"robots/sniper.tk", "robots/", "sniper", ".tk"},
                   Case{"/a/b/verylongname.extension", "/a/b/", "verylong", ".ext"},
                   Case{"plain", "", "plain", ""}, Case{"d.x/noext", "d.x/", "noext", ""},
                   Case{"two.dots.r", "", "two.dots", ".r"}, Case{"", "", "", ""}}) {
        SCOPED_TRACE(c.path);
        // drive starts as "?" so that the empty string checked below must have been written by
        // fnsplit.
        char drive[pc::MAXDRIVE] = "?", dir[pc::MAXDIR], name[pc::MAXFILE], ext[pc::MAXEXT];
        pc::fnsplit(c.path, drive, dir, name, ext);
        EXPECT_STREQ(drive, "");
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(ext, c.ext);
    }
}

TEST(SurfaceRuntime, ClockAndWaitsReturnAtOnceHeadless) {
    std::int32_t t = 0;
    std::int32_t now = pc::time(&t);
    EXPECT_EQ(now, t);
    EXPECT_GT(now, 1600000000);
    pc::sleep(1000); // would take a quarter of an hour if it waited
    pc::sound(440);
    pc::nosound();
    pc::set_speed(0);
    for (int i = 0; i < 1000; ++i)
        pc::pace_pass();
    // A bound on everything since the clock was read: had sleep waited its 1000 seconds, the
    // difference would be far above 60.
    EXPECT_LE(pc::time() - now, 60);
    EXPECT_TRUE(pc::is_headless());
}

// ---- Screenshots ---------------------------------------------------------------

namespace {
// An extent of 0 by 0 tells the caller that reading failed.
struct Png {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads in libpng's two steps: the first call fills in the extent from the header, the second
// decodes the pixels. The format is set between them, because the buffer size is worked out from
// it.
Png read_png(const std::string& path) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    Png out;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    img.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr)) return out;
    // The extent is filled in last, so a failure at either step leaves it at 0 and the tests'
    // ASSERT on the width stops them before they look up a pixel.
    out.width = static_cast<int>(img.width);
    out.height = static_cast<int>(img.height);
    return out;
}

// Packs the three bytes of a pixel as 0xRRGGBB. The coordinates are not checked, so they must lie
// within an image that was read successfully.
std::uint32_t rgb_at(const Png& p, int x, int y) {
    const std::uint8_t* c = &p.rgb[(static_cast<std::size_t>(y) * p.width + x) * 3];
    return (c[0] << 16) | (c[1] << 8) | c[2];
}
} // namespace

TEST(SurfaceScreenshot, PngHoldsTheTruePixelsAndPalette) {
    std::string path = testing::TempDir() + "/surface_shot.png";
    open_screen(pc::EGA);
    // The first and last pixels of the screen are among those set, so a shifted row or a swapped
    // extent would show. Colour 1 must come out as 0x0000AA and 14 as 0xFFFF55.
    pc::putpixel(0, 0, 1);
    pc::putpixel(639, 349, 14);
    pc::putpixel(5, 7, 15);
    ASSERT_TRUE(pc::save_png(path.c_str()));
    Png p = read_png(path);
    ASSERT_EQ(p.width, 640);
    ASSERT_EQ(p.height, 350);
    EXPECT_EQ(rgb_at(p, 0, 0), 0x0000AAu);
    EXPECT_EQ(rgb_at(p, 639, 349), 0xFFFF55u);
    EXPECT_EQ(rgb_at(p, 5, 7), 0xFFFFFFu);
    EXPECT_EQ(rgb_at(p, 6, 7), 0x000000u);

    open_screen(pc::HERCMONO);
    // On this two-colour screen 15 is stored as 1, which the picture must show as full white.
    pc::putpixel(719, 0, 15);
    ASSERT_TRUE(pc::save_png(path.c_str()));
    p = read_png(path);
    ASSERT_EQ(p.width, 720);
    EXPECT_EQ(rgb_at(p, 719, 0), 0xFFFFFFu);

    pc::restorecrtmode(); // the text screen, in the adapter's text cells
    pc::printf("Text");
    ASSERT_TRUE(pc::save_png(path.c_str()));
    p = read_png(path);
    // The text screen has cells of 9 by 14, so the picture is 720 by 350; over graphics the same
    // adapter's cells are only 13 high.
    EXPECT_EQ(p.width, 80 * 9);
    EXPECT_EQ(p.height, 25 * 14);

    std::string why;
    // The directory does not exist, so the file cannot be created; the call must return false and
    // give a reason through the optional second argument.
    EXPECT_FALSE(pc::save_png("/nonexistent-dir/x.png", &why));
    EXPECT_FALSE(why.empty());
}
