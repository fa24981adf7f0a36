// A drawing that exercises every operation of the emulated PC, for looking
// at the adapters and for the window test.
//   pcdemo [--headless] [--adapter vga|ega|cga|herc] [--png FILE] [--text-png FILE]
// In the window it stays until F10 (or until the window is closed); headless
// it draws, writes the pictures and ends.
#include <cstdio>
#include <string>
#include <vector>

#include "pc.h"

namespace {

struct Options {
    pc::Config cfg;
    const char* png = nullptr;      // graphics screen picture
    const char* text_png = nullptr; // text screen picture
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool value = i + 1 < argc;
        if (a == "--headless")
            o.cfg.headless = true;
        else if (a == "--adapter" && value) {
            if (!pc::adapter_from_name(argv[++i], &o.cfg.adapter)) return false;
        } else if (a == "--png" && value)
            o.png = argv[++i];
        else if (a == "--text-png" && value)
            o.text_png = argv[++i];
        else
            return false;
    }
    return true;
}

void save(const char* path) {
    std::string why;
    if (path && !pc::save_png(path, &why)) std::fprintf(stderr, "%s: %s\n", path, why.c_str());
}

// The text screen before graphics: every character, a cursor move, a tab.
void text_screen() {
    pc::clrscr();
    pc::cprintf("The emulated PC: text screen of 80 x 25 characters\r\n");
    for (int c = 1; c < 256; ++c) {
        if ((c - 1) % 64 == 0) pc::printf("\n ");
        pc::printf("%c", c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == 7 ? '.' : c);
    }
    pc::gotoxy(50, 12);
    pc::printf("at column 50, row 12");
    pc::gotoxy(1, 24);
    pc::printf("Row 24.\tA tab\tand another.");
}

// One band per palette colour along the top, drawn with lines.
void swatches(int w, int h) {
    int n = pc::getmaxcolor() + 1;
    for (int c = 0; c < n; ++c) {
        pc::setcolor(c);
        for (int y = 2; y < 2 + h; ++y)
            pc::line(2 + c * w / n, y, (c + 1) * w / n, y);
    }
}

// Circles and arcs round on the screen, with thick outlines.
void shapes(int cx, int cy, int r) {
    pc::setcolor(pc::getmaxcolor());
    pc::circle(cx, cy, r);
    pc::circle(cx, cy, r / 2);
    pc::setlinestyle(pc::SOLID_LINE, 255, pc::THICK_WIDTH);
    pc::arc(cx, cy, 0, 180, r * 3 / 4);
    pc::arc(cx, cy, 150, 30, r / 4);
    pc::setlinestyle(pc::SOLID_LINE, 255, pc::NORM_WIDTH);
    pc::moveto(cx - r, cy);
    pc::lineto(cx + r, cy);
    pc::moverel(-r, -r);
    pc::lineto(pc::getx(), pc::gety() + 2 * r);
}

// A rectangle flood-filled, a bar, text over both, and a piece of it saved
// and put back elsewhere by copy and by exclusive-or.
void fills(int x, int y, int w, int h) {
    int hi = pc::getmaxcolor();
    pc::setcolor(hi);
    pc::rectangle(x, y, x + w, y + h);
    pc::line(x, y + h / 2, x + w, y + h / 2);
    pc::floodfill(x + 1, y + 1, hi);
    pc::bar(x + w / 4, y + h * 3 / 4, x + w * 3 / 4, y + h - 4);
    pc::setcolor(0);
    pc::outtextxy(x + 4, y + 4, "floodfill");
    pc::outtextxy(x + w / 4 + 2, y + h * 3 / 4 + 2, "bar");
    std::vector<std::uint8_t> img(pc::imagesize(x, y, x + w / 2, y + h / 2));
    pc::getimage(x, y, x + w / 2, y + h / 2, img);
    pc::putimage(x + w + 8, y, img, pc::COPY_PUT);
    pc::putimage(x + w / 2, y + h / 4, img, pc::XOR_PUT);
}

// Exclusive-or lines: a star drawn once, and a line drawn twice, which leaves
// nothing.
void xor_lines(int cx, int cy, int r) {
    pc::setcolor(pc::getmaxcolor());
    pc::setwritemode(pc::XOR_PUT);
    for (int i = 0; i < 8; ++i) {
        int dx = (i % 4 - 2) * r / 2, dy = (i / 4 ? 1 : -1) * r;
        pc::line(cx - dx, cy - dy, cx + dx, cy + dy);
    }
    pc::line(cx - r, cy, cx + r, cy + r);
    pc::line(cx - r, cy, cx + r, cy + r);
    pc::rectangle(cx - r, cy - r / 2, cx + r, cy + r / 2);
    pc::setwritemode(pc::COPY_PUT);
    pc::setlinestyle(pc::SOLID_LINE, 255, pc::THICK_WIDTH);
    pc::line(cx - r, cy + r + 6, cx + r, cy + r + 12);
    pc::setlinestyle(pc::SOLID_LINE, 255, pc::NORM_WIDTH);
}

void texts(int x, int y) {
    int hi = pc::getmaxcolor();
    pc::setcolor(hi == 15 ? 14 : 1);
    int bottom = pc::getmaxy() - pc::text_cell_height(); // above the status line
    for (int size = 1; size <= 4 && y + 8 * size <= bottom; ++size) {
        pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, size);
        pc::outtextxy(x, y, "Rizova");
        y += pc::textheight("M") + 2;
    }
    pc::settextstyle(pc::DEFAULT_FONT, pc::HORIZ_DIR, 1);
}

void graphics_screen() {
    int gd = pc::DETECT, gm = 0;
    pc::initgraph(&gd, &gm, "");
    int w = pc::getmaxx(), h = pc::getmaxy(), xasp = 0, yasp = 0;
    pc::getaspectratio(&xasp, &yasp);
    pc::clearviewport();
    pc::setcolor(pc::getmaxcolor() == 15 ? 7 : 1);
    pc::rectangle(0, 0, w, h);
    swatches(w - 2, h / 20);
    int r = w / 8;
    shapes(w / 6, h / 2, r);
    fills(w / 3, h / 8, w / 5, h / 3);
    xor_lines(w * 5 / 6, h * 2 / 3, w / 12);
    texts(w / 3, h * 5 / 8);
    pc::line(-100000000, h + 5000000, 100000000, -5000000); // far off, clipped
    pc::circle(w / 2, h / 2, 2000000000);
    pc::putpixel(w - 3, h - 3, pc::getmaxcolor());
    pc::gotoxy(1, 25);
    pc::printf("driver %d mode %d %dx%d aspect %d/%d cell %dx%d", gd, gm, w + 1, h + 1, xasp, yasp,
               pc::text_cell_width(), pc::text_cell_height());
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: pcdemo [--headless] [--adapter vga|ega|cga|herc] "
                             "[--png FILE] [--text-png FILE]\n");
        return 2;
    }
    pc::start(o.cfg);
    text_screen();
    save(o.text_png);
    if (!pc::is_headless()) pc::sleep(1);
    graphics_screen();
    save(o.png);
    pc::sound(440);
    pc::nosound();
    if (!pc::is_headless()) {
        for (int k = pc::getch(); k >= 0; k = pc::getch())
            if (k == 0 && pc::getch() == pc::KEY_F10) break;
    }
    pc::restorecrtmode();
    pc::exit(0);
}
