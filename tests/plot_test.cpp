// The picture of a tournament, rendered by rsvg-convert and measured in its
// pixels: the bars are as long as the scores, the whiskers reach the
// interval's ends, every row has its name, and the heat map's cells are in
// the table's places in the colours of their scores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <png.h>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::uint32_t at(int x, int y) const {
        const std::size_t i = 3 * (static_cast<std::size_t>(y) * width + x);
        return rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2];
    }
};

// The SVG file rendered to pixels; empty when rsvg-convert cannot.
Picture rendered(const fs::path& svg) {
    const fs::path png = svg.string() + ".png";
    const std::string cmd = "rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'";
    Picture p;
    if (std::system(cmd.c_str()) != 0) return p;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, png.c_str())) return p;
    img.format = PNG_FORMAT_RGB;
    p.rgb.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) return {};
    p.width = static_cast<int>(img.width);
    p.height = static_cast<int>(img.height);
    return p;
}

bool renderer_present() {
    return std::system("command -v rsvg-convert > /dev/null 2>&1") == 0;
}

constexpr std::uint32_t BAR = 0x4a7ab5;

bool dark(std::uint32_t c) {
    return (c >> 16 & 0xFF) + (c >> 8 & 0xFF) + (c & 0xFF) < 200;
}

// A bar as it came out: its rows, its left and right ends, and on its middle
// row the far end of the whisker drawn past it.
struct Bar {
    int top = 0, bottom = 0, left = 0, right = 0, whisker = 0;
};

// The bars in the picture, top to bottom: runs of rows holding the bar colour.
std::vector<Bar> bars_of(const Picture& p) {
    std::vector<Bar> found;
    bool in = false;
    for (int y = 0; y < p.height; ++y) {
        int left = -1, right = -1;
        for (int x = 0; x < p.width; ++x)
            if (p.at(x, y) == BAR) {
                if (left < 0) left = x;
                right = x;
            }
        if (left >= 0 && !in) found.push_back({y, y, left, right, 0});
        if (left >= 0) {
            found.back().bottom = y;
            found.back().left = std::min(found.back().left, left);
            found.back().right = std::max(found.back().right, right);
        }
        in = left >= 0;
    }
    for (Bar& b : found) {
        const int mid = (b.top + b.bottom) / 2;
        b.whisker = b.right;
        for (int x = b.right + 1; x < p.width && dark(p.at(x, mid)); ++x)
            b.whisker = x;
    }
    return found;
}

// Whether any pixel left of `x` in the rows of the bar is dark: a name is written there.
bool named(const Picture& p, const Bar& b, int x) {
    for (int y = b.top; y <= b.bottom; ++y)
        for (int i = 0; i < x; ++i)
            if (dark(p.at(i, y))) return true;
    return false;
}

// Centre of the pixels of exactly colour `c`; x < 0 when there are too few to be a cell.
struct Spot {
    double x = -1, y = -1;
};
Spot spot_of(const Picture& p, std::uint32_t c) {
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (p.at(x, y) == c) {
                sx += x;
                sy += y;
                ++n;
            }
    if (n < 200) return {};
    return {sx / n, sy / n};
}

// Checks that the rendered picture's bars show the ranking of `d`: one bar per
// row in rank order, named, their lengths and whiskers in the scores' proportions.
void expect_ranking(const Picture& p, const tk::plot_data& d) {
    const std::vector<Bar> bars = bars_of(p);
    ASSERT_EQ(bars.size(), d.ranking.size());
    const int left = bars[0].left;
    const double full = (bars[0].right + 1 - left) / d.ranking[0].score; // pixels of 100%
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const tk::plot_row& r = d.ranking[i];
        EXPECT_EQ(bars[i].left, left) << r.name;
        EXPECT_NEAR(bars[i].right + 1 - left, full * r.score, 1.5) << r.name;
        EXPECT_NEAR(bars[i].whisker - left, full * r.high, 2.5) << r.name;
        EXPECT_TRUE(named(p, bars[i], left)) << r.name;
        if (i > 0) {
            EXPECT_GT(bars[i].top, bars[i - 1].bottom);
        }
    }
}

tk::plot_data three_duellists() {
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {"30 battles.",
            {{"SNIPER.TK", 0.7, 0.58, 0.8},
             {"DUCK.TK", 0.45, 0.33, 0.57},
             {"WALL.TK", 0.35, 0.25, 0.47}},
            {{none, 0.6, 0.8}, {0.4, none, 0.5}, {0.2, 0.5, none}}};
}

TEST(Plot, RankingBarsAndHeatMapShowTheTable) {
    if (!renderer_present()) GTEST_SKIP() << "rsvg-convert is not installed";
    tktest::Folder dir;
    const tk::plot_data d = three_duellists();
    ASSERT_TRUE(tk::write_plot((dir.path / "t.svg").string(), d));
    const Picture p = rendered(dir.path / "t.svg");
    ASSERT_GT(p.width, 0);
    expect_ranking(p, d);
    // Off-diagonal cells: each score's colour where row i, column j stand.
    std::vector<std::vector<Spot>> at(3, std::vector<Spot>(3));
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            if (!std::isnan(d.cross[i][j]))
                at[i][j] =
                    spot_of(p, std::stoul(tk::heat_colour(d.cross[i][j]).substr(1), nullptr, 16));
    EXPECT_GT(at[0][1].x, 0);
    EXPECT_LT(at[1][0].x, at[0][1].x); // columns left to right
    EXPECT_LT(at[0][1].y, at[2][0].y); // rows top to bottom
    EXPECT_LT(at[0][2].y, at[2][0].y);
    EXPECT_GT(at[0][2].x, at[0][1].x);
    EXPECT_GT(at[1][0].y, at[0][2].y);
    const std::string svg = tk::plot_svg(d);
    for (const tk::plot_row& r : d.ranking)
        EXPECT_TRUE(tktest::has(svg, ">1  SNIPER.TK<") && tktest::has(svg, r.name)) << r.name;
}

// The heat colours run from red through white to blue, so 0%, 50% and 100% are told apart.
TEST(Plot, HeatColoursRunRedWhiteBlue) {
    EXPECT_EQ(tk::heat_colour(0), "#d73027");
    EXPECT_EQ(tk::heat_colour(0.5), "#f7f7f7");
    EXPECT_EQ(tk::heat_colour(1), "#2166ac");
    EXPECT_EQ(tk::heat_colour(-1), tk::heat_colour(0));
}

// One row of a tournament's table as printed: name, score and interval, rating and its interval.
struct Printed {
    tk::plot_row row;
    double rating = 0, low = 0, high = 0;
};

// The rows of the standings in `out`, in rank order.
std::vector<Printed> printed_rows(const std::string& out) {
    std::vector<Printed> rows;
    bool in = false;
    for (const std::string& l : tktest::lines_of(out)) {
        if (l.rfind("Rank Tronk", 0) == 0) {
            in = true;
            continue;
        }
        if (!in || l.empty()) {
            if (in) break;
            continue;
        }
        std::istringstream w(l);
        Printed p;
        std::string rank, battles, wins, draws, losses, score, low, dash, high, place, passes,
            errors;
        w >> rank >> p.row.name >> battles >> wins >> draws >> losses >> score >> low >> dash >>
            high >> place >> passes >> errors >> p.rating >> p.low >> dash >> p.high;
        p.row.score = std::stod(score) / 100;
        p.row.low = std::stod(low) / 100;
        p.row.high = std::stod(high) / 100;
        rows.push_back(p);
    }
    return rows;
}

// The picture the game draws of its duels shows its table: the bars and
// whiskers of the printed scores and intervals, every cross-table score as a
// cell of its colour; and the ratings printed beside it average 1500, each
// inside its interval, in the order of the scores.
TEST(Plot, TheGamesPictureOfDuelsShowsItsTable) {
    if (!renderer_present()) GTEST_SKIP() << "rsvg-convert is not installed";
    tktest::Folder dir;
    const fs::path arena = fs::path(TK_SOURCE_DIR) / "tests" / "arena";
    const tktest::Result r = tktest::run(
        dir.path, {.args = {"--duels", "6", "--seed", "3", "--ratings", "--plot", "p.svg",
                            (arena / "hunter.tk").string(), (arena / "wanderer.tk").string(),
                            (arena / "sitter.tk").string()},
                   .env = {{"TKNOPAUSE", ""}},
                   .alarm_seconds = 300});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<Printed> rows = printed_rows(r.out);
    ASSERT_EQ(rows.size(), 3U) << r.out;
    tk::plot_data d;
    double mean = 0;
    for (const Printed& p : rows) {
        d.ranking.push_back(p.row);
        mean += p.rating / 3;
        EXPECT_LE(p.low, p.rating);
        EXPECT_GE(p.high, p.rating);
    }
    EXPECT_NEAR(mean, 1500, 1);
    EXPECT_GT(rows[0].rating, rows[2].rating);
    const Picture p = rendered(dir.path / "p.svg");
    ASSERT_GT(p.width, 0);
    expect_ranking(p, d);
    const std::string cross = r.out.substr(r.out.find("Score, row against column:"));
    for (std::size_t at = 0; (at = cross.find('%', at)) != std::string::npos; ++at) {
        const double v = std::stod(cross.substr(cross.rfind(' ', at) + 1)) / 100;
        const std::string colour = tk::heat_colour(v);
        EXPECT_GT(spot_of(p, std::stoul(colour.substr(1), nullptr, 16)).x, 0) << v;
    }
}

} // namespace
