// A picture of a tournament's result as plain SVG: the ranking as bars of
// score with their 95% intervals as whiskers, and after duels the cross table
// as a heat map, each cell coloured by the row's score against the column
// from red (0%) through white (50%) to blue (100%) and labelled with it.
// Every length is a whole pixel, so a renderer draws it where the table says.
#include "tronk.h"

#include "pc.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tk {

namespace {

// One colour channel a fraction t of the way from `from` to `to`.
int channel(double from, double to, double t) {
    return static_cast<int>(std::lround(from + (to - from) * t));
}

} // namespace

std::string heat_colour(double fraction) {
    const double f = std::clamp(fraction, 0.0, 1.0);
    // red (0) -> white (1/2) -> blue (1)
    const double lo[3] = {215, 48, 39}, mid[3] = {247, 247, 247}, hi[3] = {33, 102, 172};
    char buf[8];
    const double* a = f < 0.5 ? lo : mid;
    const double* b = f < 0.5 ? mid : hi;
    const double t = f < 0.5 ? f * 2 : f * 2 - 1;
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", channel(a[0], b[0], t), channel(a[1], b[1], t),
                  channel(a[2], b[2], t));
    return buf;
}

namespace {

constexpr int NAME_WIDTH = 220;   // left column: rank and name
constexpr int BAR_SPAN = 500;     // pixels of 100% score
constexpr int ROW = 28;           // pixels of one row
constexpr int BAR = 18;           // pixels of a bar's height
constexpr int TOP = 50;           // the title above the bars
constexpr int RIGHT = 80;         // room for the score behind the bars
constexpr int CELL = 62;          // width of a cell of the heat map
constexpr int GAP = 60;           // between the ranking and the heat map
constexpr int FONT = 14;          // pixels of the text
constexpr double DARK_CELL = 0.3; // cells this far from 50% are dark: their text is white
constexpr const char* BAR_COLOUR = "#4a7ab5";
constexpr const char* WHISKER_COLOUR = "#111111";

std::string px(double v) {
    return std::to_string(static_cast<long>(std::lround(v)));
}

// Text with the characters that SVG reserves escaped.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

std::string text(int x, int y, const std::string& s, const char* anchor = "start",
                 const char* colour = "#000000") {
    return "<text x=\"" + px(x) + "\" y=\"" + px(y) + "\" text-anchor=\"" + anchor + "\" fill=\"" +
           colour + "\">" + escaped(s) + "</text>\n";
}

std::string rect(int x, int y, int w, int h, const std::string& fill) {
    return "<rect x=\"" + px(x) + "\" y=\"" + px(y) + "\" width=\"" + px(w) + "\" height=\"" +
           px(h) + "\" fill=\"" + fill + "\"/>\n";
}

std::string line(int x1, int y1, int x2, int y2, const char* colour) {
    return "<line x1=\"" + px(x1) + "\" y1=\"" + px(y1) + "\" x2=\"" + px(x2) + "\" y2=\"" +
           px(y2) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n";
}

std::string percent(double fraction) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100 * fraction);
    return buf;
}

int bar_x(double fraction) {
    return NAME_WIDTH + static_cast<int>(std::lround(BAR_SPAN * std::clamp(fraction, 0.0, 1.0)));
}

std::string ranked_name(std::size_t i, const std::string& name) {
    return std::to_string(i + 1) + "  " + name;
}

std::string axis(int bottom) {
    std::string s;
    for (int p = 0; p <= 100; p += 25) {
        const int x = bar_x(p / 100.0);
        s += line(x, TOP - 6, x, bottom, "#cccccc") +
             text(x, bottom + FONT + 4, std::to_string(p) + "%", "middle");
    }
    return s;
}

std::string bars(const plot_data& d) {
    std::string s = axis(TOP + ROW * static_cast<int>(d.ranking.size()));
    for (std::size_t i = 0; i < d.ranking.size(); ++i) {
        const plot_row& r = d.ranking[i];
        const int y = TOP + ROW * static_cast<int>(i), mid = y + ROW / 2;
        s += text(8, mid + FONT / 3, ranked_name(i, r.name));
        s += rect(NAME_WIDTH, mid - BAR / 2, bar_x(r.score) - NAME_WIDTH, BAR, BAR_COLOUR);
        s += line(bar_x(r.low), mid, bar_x(r.high), mid, WHISKER_COLOUR);
        s += line(bar_x(r.low), mid - 5, bar_x(r.low), mid + 5, WHISKER_COLOUR);
        s += line(bar_x(r.high), mid - 5, bar_x(r.high), mid + 5, WHISKER_COLOUR);
        s += text(bar_x(r.high) + 8, mid + FONT / 3, percent(r.score));
    }
    return s;
}

std::string heat_map(const plot_data& d, int top) {
    const std::size_t n = d.ranking.size();
    std::string s = text(8, top - 12, "Score, row against column:");
    for (std::size_t j = 0; j < n; ++j)
        s += text(NAME_WIDTH + CELL * static_cast<int>(j) + CELL / 2, top + FONT,
                  std::to_string(j + 1), "middle");
    for (std::size_t i = 0; i < n; ++i) {
        const int y = top + ROW * static_cast<int>(i + 1);
        s += text(8, y + ROW / 2 + FONT / 3, ranked_name(i, d.ranking[i].name));
        for (std::size_t j = 0; j < n; ++j) {
            const int x = NAME_WIDTH + CELL * static_cast<int>(j);
            const double v = d.cross[i][j];
            if (std::isnan(v)) {
                s += text(x + CELL / 2, y + ROW / 2 + FONT / 3, "-", "middle");
                continue;
            }
            s += rect(x, y, CELL, ROW, heat_colour(v));
            const char* ink = std::abs(v - 0.5) > DARK_CELL ? "#ffffff" : "#000000";
            s += text(x + CELL / 2, y + ROW / 2 + FONT / 3, percent(v), "middle", ink);
        }
    }
    return s;
}

} // namespace

std::string plot_svg(const plot_data& d) {
    const int n = static_cast<int>(d.ranking.size());
    const int bars_end = TOP + ROW * n + FONT + 12;
    const bool heat = !d.cross.empty();
    const int height = heat ? bars_end + GAP + ROW * (n + 1) + 12 : bars_end + 12;
    const int width = std::max(NAME_WIDTH + BAR_SPAN + RIGHT, NAME_WIDTH + CELL * n + 20);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    px(width) + "\" height=\"" + px(height) +
                    "\" font-family=\"sans-serif\" font-size=\"" + px(FONT) + "\">\n" +
                    rect(0, 0, width, height, "#ffffff");
    s += text(8, 24, d.title);
    s += bars(d);
    if (heat) s += heat_map(d, bars_end + GAP);
    return s + "</svg>\n";
}

bool write_plot(const std::string& path, const plot_data& d) {
    const std::string svg = plot_svg(d);
    const int fd = pc::open(path.c_str(), pc::Open::write_only | pc::Open::create |
                                              pc::Open::truncate | pc::Open::binary);
    bool ok = fd >= 0 && pc::write(fd, svg.data(), svg.size()) == static_cast<long>(svg.size());
    const int why = errno;
    if (fd >= 0 && pc::close(fd) != 0) ok = false;
    if (!ok)
        std::fprintf(stderr, "run: cannot write the picture %s: %s\n", path.c_str(),
                     std::strerror(why));
    return ok;
}

} // namespace tk
