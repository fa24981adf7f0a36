// The title screen: a construction drawing of a tronk on squared paper, with
// a scale mark, the title words, a copyright notice and four labelled views.
// Everything is laid out in grid cells of cw x ch pixels (cw = W div 13, ch
// about as tall on the screen); figure points are cell multiples, computed in
// floating point and truncated when they reach a drawing operation. A key
// skips the rest of the drawing; the function always ends on a cleared screen
// with the default text and line styles and colour 15.
#include "tronk.h"

#include "pc.h"

#include <cmath>

namespace tk {

// Test support: when set, called with the finished picture (or the part drawn
// before a key), right before the screen is cleared.
void (*title_drawn_hook)() = nullptr;

namespace {

double cw = 1, ch = 1; // grid cell in pixels, set on entry to draw_title
int th = 8;            // text height in the text size in force

constexpr double OY = 5 + 1.0 / 8; // deck row of the front and side views

int px_of(double col) {
    return static_cast<int>(col * cw);
}
int py_of(double row) {
    return static_cast<int>(row * ch);
}

void seg(double c1, double r1, double c2, double r2) {
    pc::line(px_of(c1), py_of(r1), px_of(c2), py_of(r2));
}
void box(double c1, double r1, double c2, double r2) {
    pc::rectangle(px_of(c1), py_of(r1), px_of(c2), py_of(r2));
}
void move(double col, double row) {
    pc::moveto(px_of(col), py_of(row));
}
void to(double col, double row) {
    pc::lineto(px_of(col), py_of(row));
}

// Relative pen steps: cell multiples added to the pen's integer position.
int rel_x(double dc) {
    return static_cast<int>(pc::getx() + dc * cw);
}
int rel_y(double dr) {
    return static_cast<int>(pc::gety() + dr * ch);
}
void step(double dc, double dr) {
    pc::lineto(rel_x(dc), rel_y(dr));
}
void move_by(double dc, double dr) {
    pc::moveto(rel_x(dc), rel_y(dr));
}

// Circles and arcs take their radius as a fraction of a cell's width.
void ring(double col, double row, double r) {
    pc::circle(px_of(col), py_of(row), static_cast<int>(r * cw));
}
void bow(double col, double row, int from, int upto, double r) {
    pc::arc(px_of(col), py_of(row), from, upto, static_cast<int>(r * cw));
}

// A label whose top is `raise` pixels above the given row.
void label(double col, double row, int raise, const char* text) {
    pc::outtextxy(px_of(col), static_cast<int>(row * ch - raise), text);
}

void thick() {
    pc::setlinestyle(pc::SOLID_LINE, 255, pc::THICK_WIDTH);
}
void thin() {
    pc::setlinestyle(pc::SOLID_LINE, 255, pc::NORM_WIDTH);
}

// A waiting key ends the drawing; the whole key is read (an extended key is
// two codes), so none of it reaches the battle.
bool skipped() {
    if (!pc::kbhit()) return false;
    if (pc::getch() == 0 && pc::kbhit()) pc::getch();
    return true;
}

// Light grey squared paper on EGA and VGA, the current colour elsewhere.
void draw_grid() {
    int w = pc::getmaxx(), h = pc::getmaxy();
    if (Graphdriver == pc::EGA || Graphdriver == pc::VGA) pc::setcolor(7);
    for (int i = 0; i * cw < w; ++i)
        pc::line(px_of(i), 0, px_of(i), h);
    for (int i = 0; i * ch < h; ++i)
        pc::line(0, py_of(i), px_of(13), py_of(i));
    pc::line(0, h, px_of(13), h);
}

// A double-headed arrow one cell long, marked "10": a cell reads as ten units.
void draw_scale() {
    constexpr double row = 9.5;
    move(12, row);
    step(1.0 / 10, -1.0 / 20);
    pc::lineto(pc::getx(), py_of(row + 1.0 / 20));
    to(12, row);
    to(13, row);
    step(-1.0 / 10, -1.0 / 20);
    pc::lineto(pc::getx(), py_of(row + 1.0 / 20));
    to(13, row);
    int x = static_cast<int>(12 * cw + (cw - pc::textwidth("10")) / 2);
    pc::outtextxy(x, static_cast<int>(row * ch - th), "10");
}

// The copyright notice, and the title words in 40-pixel letters.
void draw_words() {
    int w = pc::getmaxx(), h = pc::getmaxy();
    int px = w * 22 / 40;
    pc::outtextxy(px, th / 2 + py_of(8), "Copyright (c) 2026");
    pc::outtextxy(px, th / 2 + py_of(8) + th, "the tronk team");
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, 5);
    th = pc::textheight("H");
    bool cga = Graphdriver == pc::CGA;
    double py = cga ? h / 2 - 2 * th + 4 : h / 2 - 2.1 * th;
    pc::outtextxy(px, static_cast<int>(py), "BATTLE");
    pc::outtextxy(px, static_cast<int>(py + (cga ? 1.5 : 1.25) * th), "RIZOVA");
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, 1);
    th = pc::textheight("H");
}

// Figure A: top view with the tracks and the three sensors.
void figure_a() {
    thick();
    box(1, 1, 3, 3);
    seg(4.0 / 3, 1, 4.0 / 3, 3);
    seg(8.0 / 3, 1, 8.0 / 3, 3);
    for (int k = 1; k <= 9; ++k) {
        seg(1, 1 + k / 5.0, 4.0 / 3, 1 + k / 5.0);
        seg(8.0 / 3, 1 + k / 5.0, 3, 1 + k / 5.0);
    }
    const char* names[] = {"Velocity Sensor", "Position Sensor", "Damage Sensor"};
    for (int i = 0; i < 3; ++i)
        ring(2, 1.5 + i / 2.0, 1.0 / 10);
    thin();
    for (int i = 0; i < 3; ++i) {
        seg(2, 1.5 + i / 2.0, 3.5, 1.5 + i / 2.0);
        label(3.6, 1.5 + i / 2.0, th / 2, names[i]);
    }
}

// Figure B: front view, hull on two tracks under a half-round turret.
void figure_b() {
    thick();
    move(1, OY);
    to(1, OY - 1.0 / 4);
    step(1.0 / 4, -1.0 / 4);
    step(3.0 / 2, 0);
    to(3, OY - 1.0 / 4);
    step(0, 7.0 / 8);
    step(-1.0 / 3, 0);
    to(8.0 / 3, OY);
    move(1, OY);
    step(0, 5.0 / 8);
    step(1.0 / 3, 0);
    to(4.0 / 3, OY);
    move(4.0 / 3, OY + 1.0 / 2);
    step(4.0 / 3, 0);
    seg(1, OY, 3, OY);
    for (int k = 1; k <= 3; ++k) {
        seg(1, OY + k / 5.0, 4.0 / 3, OY + k / 5.0);
        seg(8.0 / 3, OY + k / 5.0, 3, OY + k / 5.0);
    }
    bow(2, OY - 1.0 / 2, 0, 180, 1.0 / 2);
}

// Figure C: the turret from above, aiming mechanism and scanner.
void figure_c() {
    thick();
    box(1, 7, 3, 9);
    ring(2, 8.25, 1.0 / 2);
    ring(2, 7.5, 1.0 / 8);
    move(1, 7);
    step(1.0 / 4, 1.0 / 4);
    step(0, 3.0 / 2);
    to(1, 9);
    move(3, 7);
    step(-1.0 / 4, 1.0 / 4);
    step(0, 3.0 / 2);
    to(3, 9);
    thin();
    seg(2, 7.5, 3.5, 7.5);
    seg(2, 8.25, 3.5, 8.25);
    label(3.6, 7.5, th / 2, "Aiming Mechanism");
    label(3.6, 8.25, th, "Scanner");
    label(3.6, 8.25, 0, "(range finder)");
}

// Figure D, upper half: the deck with its rounded top and the hull.
void side_hull() {
    move(4, OY);
    step(0, -1.0 / 4);
    to(6, OY - 1.0 / 4);
    bow(4.25, OY - 1.0 / 4, 90, 180, 1.0 / 4);
    move(4.25, OY - 1.0 / 4);
    move_by(0, -1.0 / 4);
    step(3.0 / 2, 0);
    move_by(0, 1.0 / 4);
    pc::arc(pc::getx(), pc::gety(), 0, 90, static_cast<int>(cw / 4));
    move_by(1.0 / 4, 0);
    step(0, 1.0 / 4);
    step(-1.0 / 4, 1.0 / 4);
    to(4.25, OY + 1.0 / 4);
    to(4, OY);
    to(4.25, OY + 7.0 / 16);
}

// Figure D: side view with wheels, turret and the mortar.
void figure_d() {
    thick();
    side_hull();
    for (int i = 0; i < 3; ++i) {
        bow(4.5 + i / 2.0, OY + 3.0 / 8, 150, 30, 1.0 / 4);
        ring(4.5 + i / 2.0, OY + 3.0 / 8, 1.0 / 16);
    }
    seg(4.5, OY + 5.0 / 8, 5.5, OY + 5.0 / 8);
    seg(6, OY, 5.75, OY + 7.0 / 16);
    bow(5.25, OY - 1.0 / 2, 0, 180, 1.0 / 2);
    box(4.375, OY - 1.0 / 2, 4.625, OY - 7.0 / 8);
    thin();
    seg(4.5, OY - 3.0 / 4, 4.5, OY - 3.0 / 2);
    label(3.6, OY - 1.6, th, "Vadovaru Zudeze");
}

// Grid, scale, notice and title words, then the figures one by one, each
// stage ending at a key. True when all four figures were drawn. Without a
// window nobody sees the picture (unless a test watches it), so only the key
// reads are made, where the drawing makes them: the screen is cleared after
// it in any case.
bool draw_stages() {
    const bool seen = !pc::is_headless() || title_drawn_hook != nullptr;
    if (seen) {
        draw_grid();
        pc::setcolor(15);
        draw_scale();
        draw_words();
    }
    void (*const figures[])() = {figure_a, figure_b, figure_c, figure_d};
    for (auto figure : figures) {
        if (skipped()) return false;
        if (seen) figure();
    }
    return true;
}

} // namespace

bool show_title() {
    cw = pc::getmaxx() / 13;
    if (cw < 1) cw = 1; // a cell of no size would never fill the screen
    double tall = cw * AspectRatio;
    ch = tall >= 1 && tall <= 1e6 ? std::trunc(tall) : 1;
    th = pc::textheight("H");
    return draw_stages();
}

void end_title() {
    if (title_drawn_hook) title_drawn_hook();
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, 1);
    thin();
    pc::clearviewport();
    pc::setcolor(15);
}

void draw_title() {
    show_title();
    end_title();
}

} // namespace tk
