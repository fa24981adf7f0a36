// The stored introduction text: its form, its integrity test, its wording,
// and the title screen drawn over an emulated VGA and CGA screen.
#include "tronk.h"

#include "pc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace tk;

constexpr std::size_t CHARS = 1540;

std::string plain_title() {
    return std::string(reinterpret_cast<const char*>(title));
}

TEST(Title, IsStoredScrambledWithItsTerminator) {
    EXPECT_EQ(sizeof title, CHARS + 1);
    EXPECT_EQ(title[CHARS], 0);
    EXPECT_EQ(std::memchr(title, 0, CHARS), nullptr);
    EXPECT_TRUE(title_intact());
    EXPECT_EQ(plain_title().find("tkscore"), std::string::npos); // not readable as stored
}

// The committed data is the text of scripts/title.txt, its lines ended by CR LF.
TEST(Title, UnscramblesOnceToTheTextOfItsSource) {
    std::ifstream in(TK_SOURCE_DIR "/scripts/title.txt");
    std::string expected, line;
    while (std::getline(in, line))
        expected += line + "\r\n";
    unscramble_title();
    EXPECT_EQ(plain_title(), expected);
    EXPECT_TRUE(title_intact());
    unscramble_title(); // a second call changes nothing
    EXPECT_EQ(plain_title(), expected);
}

// It fits the 80x25 text screen and tells a new player how to play.
TEST(Title, FitsTheScreenAndCoversTheEssentials) {
    unscramble_title();
    std::string text = plain_title();
    ASSERT_EQ(text.size(), CHARS);
    int lines = 0;
    for (std::size_t at = 0, end; at < text.size(); at = end + 2, ++lines) {
        end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        std::string l = text.substr(at, end - at);
        EXPECT_LE(l.size(), 79u) << l;
        for (char c : l)
            EXPECT_TRUE(c >= ' ' && c <= '~') << l;
    }
    EXPECT_LE(lines, 24); // the cursor ends on the last row, nothing scrolls away
    for (const char* point : {"run [options] <file> <file>",
                              "--headless",
                              "--seed N",
                              "--speed N",
                              "--game-clock",
                              "--screenshot FILE",
                              "--adapter vga|ega|cga|herc",
                              "--help",
                              "--version",
                              "F5 halt",
                              "F6 step",
                              "F2 inspector",
                              "F3 next tronk",
                              "F4 afterglow",
                              "F7 sound",
                              "F8 slower",
                              "F9 faster",
                              "F10 abort",
                              "KBHIT",
                              "TKNOSOUND",
                              "TKNOPAUSE",
                              "TKTIME",
                              "(default 300)",
                              "TKNUMBER",
                              "(default 1)",
                              "tkscore",
                              "current folder",
                              "docs/language.md"})
        EXPECT_NE(text.find(point), std::string::npos) << point;
}

TEST(Title, AnAlteredByteFailsTheIntegrityTest) {
    for (bool plain : {false, true}) {
        if (plain) unscramble_title();
        for (std::size_t at : {std::size_t{0}, std::size_t{777}, CHARS - 1, CHARS}) {
            SCOPED_TRACE(testing::Message() << (plain ? "plain" : "scrambled") << " byte " << at);
            title[at] ^= 0x01;
            EXPECT_FALSE(title_intact());
            title[at] ^= 0x01;
            EXPECT_TRUE(title_intact());
        }
    }
}

// ---- The title screen ---------------------------------------------------------

std::vector<std::uint8_t> drawn; // the screen as the hook saw it
int width = 0, height = 0;       // of that screen

void start_graphics(pc::Adapter adapter) {
    pc::Config cfg;
    cfg.adapter = adapter;
    cfg.headless = true;
    pc::start(cfg);
    pc::detach_stdin();
    int driver = pc::DETECT, mode = 4;
    pc::initgraph(&driver, &mode, "");
    Graphdriver = static_cast<std::int16_t>(driver);
    Graphmode = static_cast<std::int16_t>(mode);
    int xasp = 0, yasp = 0;
    pc::getaspectratio(&xasp, &yasp);
    AspectRatio = static_cast<double>(xasp) / yasp;
    pausestatus = 0;
}

// Draws the title screen and keeps what it showed before clearing it.
void draw_and_keep() {
    title_drawn_hook = [] {
        width = pc::getmaxx() + 1;
        height = pc::getmaxy() + 1;
        const std::uint8_t* px = pc::screen_pixels();
        drawn.assign(px, px + width * height);
    };
    draw_title();
    title_drawn_hook = nullptr;
}

int at(int x, int y) {
    return drawn[static_cast<std::size_t>(y) * width + x];
}

// The lit pixels of `text` drawn alone at (x, y) in the given size.
std::vector<std::pair<int, int>> glyph_pixels(int x, int y, const char* text, int size = 1) {
    pc::clearviewport();
    pc::setcolor(15);
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, size);
    pc::outtextxy(x, y, text);
    std::vector<std::pair<int, int>> lit;
    int w = pc::textwidth(text), h = pc::textheight(text);
    for (int v = y; v < y + h; ++v)
        for (int u = x; u < x + w; ++u)
            if (pc::getpixel(u, v) != 0) lit.emplace_back(u, v);
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, 1);
    pc::clearviewport();
    return lit;
}

// The text stands at exactly (x, y): its pixels are lit there, and white
// pixels in its box (other than the text's) are only those that `extra` allows.
void expect_text(int x, int y, const char* text, int size = 1) {
    SCOPED_TRACE(text);
    auto lit = glyph_pixels(x, y, text, size);
    ASSERT_FALSE(lit.empty());
    int lit_here = 0;
    for (auto [u, v] : lit)
        lit_here += at(u, v) == 15;
    EXPECT_EQ(lit_here, static_cast<int>(lit.size()));
    int white = 0;
    for (int v = y; v < y + 8 * size; ++v)
        for (int u = x; u < x + 8 * size * static_cast<int>(std::strlen(text)); ++u)
            white += at(u, v) == 15;
    EXPECT_EQ(white, lit_here) << "white pixels in the text's box that are not the text";
}

// The worked example: 640x480, cells of 49 pixels.
TEST(TitleScreen, VgaComesOutAsWorkedOut) {
    start_graphics(pc::Adapter::vga);
    draw_and_keep();
    ASSERT_EQ(width, 640);
    EXPECT_EQ(at(637, 300), 7); // rightmost vertical grid line, light grey
    EXPECT_EQ(at(638, 300), 0);
    EXPECT_EQ(at(500, 441), 7); // last row of cells, then the bottom line
    EXPECT_EQ(at(500, 479), 7);
    EXPECT_EQ(at(638, 479), 0);  // grid lines end at 13 cells
    EXPECT_EQ(at(600, 465), 15); // the scale mark's shaft
    expect_text(604, 457, "10");
    expect_text(351, 396, "Copyright (c) 2026");
    expect_text(351, 404, "the tronk team");
    expect_text(351, 155, "BATTLE", 5);
    expect_text(351, 205, "RIZOVA", 5);
    // Figure A: the body's top edge is thick (rows 48-50), its label centred.
    for (int y : {48, 49, 50})
        EXPECT_EQ(at(120, y), 15) << y;
    EXPECT_EQ(at(120, 47), 0);
    EXPECT_EQ(at(120, 51), 0);
    expect_text(176, 69, "Velocity Sensor");
    expect_text(176, 94, "Position Sensor");
    expect_text(176, 118, "Damage Sensor");
    EXPECT_EQ(at(120, 251), 15); // figure B's deck
    EXPECT_EQ(at(120, 343), 15); // figure C's frame
    expect_text(176, 363, "Aiming Mechanism");
    expect_text(176, 396, "Scanner");
    expect_text(176, 404, "(range finder)");
    // Figure D: a thin leader up from the mortar; wheels open at the top.
    EXPECT_EQ(at(220, 195), 15);
    EXPECT_EQ(at(219, 195), 0);
    EXPECT_EQ(at(221, 195), 0);
    int upper = 0, lower = 0; // the middle wheel, above and below its hub
    for (int x = 233; x <= 257; ++x) {
        for (int y = 254; y <= 260; ++y)
            upper += at(x, y) == 15;
        for (int y = 274; y <= 279; ++y)
            lower += at(x, y) == 15;
    }
    EXPECT_EQ(upper, 0);
    EXPECT_GT(lower, 0);
    expect_text(176, 164, "Vadovaru Zudeze");
}

// The function leaves a black screen, size-1 text, thin solid lines, colour 15.
TEST(TitleScreen, EndsOnAClearScreenWithTheDefaultStyles) {
    start_graphics(pc::Adapter::vga);
    draw_title();
    const std::uint8_t* px = pc::screen_pixels();
    EXPECT_EQ(std::count(px, px + 640 * 480, 0), 640 * 480);
    EXPECT_EQ(pc::getcolor(), 15);
    EXPECT_EQ(pc::textheight("H"), 8);
    pc::line(10, 10, 100, 10);
    EXPECT_EQ(pc::getpixel(50, 10), 15);
    EXPECT_EQ(pc::getpixel(50, 11), 0);
}

// A key waiting before the call leaves only the grid, the scale, the notice
// and the title words; the whole key is read.
TEST(TitleScreen, AKeySkipsTheFigures) {
    start_graphics(pc::Adapter::vga);
    for (std::string key : {std::string("x"), std::string("\0\x44", 2)}) {
        SCOPED_TRACE(static_cast<int>(key.back()));
        pc::feed_input(key);
        draw_and_keep();
        EXPECT_EQ(pc::kbhit(), 0);
        EXPECT_EQ(at(637, 300), 7);
        EXPECT_EQ(at(600, 465), 15);
        expect_text(351, 396, "Copyright (c) 2026");
        expect_text(351, 155, "BATTLE", 5);
        EXPECT_EQ(at(120, 48), 0); // no figure A, B, C or D
        EXPECT_EQ(at(120, 50), 0);
        EXPECT_EQ(at(120, 251), 0);
        EXPECT_EQ(at(220, 195), 0);
        int white = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 340; ++x)
                white += at(x, y) == 15;
        EXPECT_EQ(white, 0);
    }
}

// CGA: two colours, so the grid is in the drawing colour, and the title words
// stand higher and further apart.
TEST(TitleScreen, CgaRaisesTheTitleWords) {
    start_graphics(pc::Adapter::cga);
    draw_and_keep();
    ASSERT_EQ(height, 200);
    EXPECT_EQ(at(637, 150), 1);
    for (auto [y, word] : {std::pair{23, "BATTLE"}, std::pair{83, "RIZOVA"}}) {
        SCOPED_TRACE(word);
        auto lit = glyph_pixels(351, y, word, 5);
        for (auto [u, v] : lit)
            EXPECT_EQ(at(u, v), 1) << u << "," << v;
        int off = 0;
        for (auto [u, v] : lit)
            off += at(u, v + 1) == 0 || at(u, v - 1) == 0;
        EXPECT_GT(off, 0) << "the word is not merely inside a lit area";
    }
}

} // namespace
