// The graphics screen: an array of palette indices per adapter, with lines,
// shapes, fills, text in the 8x8 font and saved rectangles. Every operation
// clips to the screen and stays bounded by the screen's size, whatever the
// coordinates.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <tuple>
#include <utility>

#include "surface.h"

namespace pc {
namespace detail {

__extension__ using i128 = __int128; // exact products of 32-bit coordinate differences

namespace {

// Cell sizes of the console on the graphics screen are the screen divided into
// 80x25 cells: VGA 8x19, EGA 8x14, CGA 8x8, Hercules 9x13 (the last rows or
// columns that do not fill a cell stay outside the console window).
constexpr std::array<AdapterInfo, 4> adapters{{
    {640, 480, 16, 10000, 10000, VGA, 2, 8, 19, 8, 16, "VGA"},
    {640, 350, 16, 7292, 10000, EGA, 1, 8, 14, 8, 14, "EGA"},
    {640, 200, 2, 4167, 10000, CGA, 4, 8, 8, 8, 8, "CGA"},
    {720, 348, 2, 6444, 10000, HERCMONO, 0, 9, 13, 9, 14, "Hercules"},
}};

Adapter configured = Adapter::vga; // the display chosen at start, found by DETECT
Adapter adapter = Adapter::vga;    // the display in use
int width = 0, height = 0;         // of the graphics screen; 0 in text mode
int colour = 15;                   // drawing colour for lines, outlines and text
int write_mode = COPY_PUT;         // for lines and rectangles
int thickness = NORM_WIDTH;        // 1 or 3 pixels
int text_size = 1;                 // default font magnification
int pen_x = 0, pen_y = 0;          // current position
int result = grOk;                 // of the last initgraph

bool on_screen(long long x, long long y) {
    return x >= 0 && y >= 0 && x < width && y < height;
}

std::uint8_t& at(long long x, long long y) {
    return screen[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
}

void plot(long long x, long long y, int c) {
    if (!on_screen(x, y)) return;
    std::uint8_t& px = at(x, y);
    px = static_cast<std::uint8_t>(c);
    mark_owner(static_cast<std::size_t>(&px - screen.data()));
    mark_row(y);
}

// Lines in exclusive-or mode that may touch a pixel twice (rectangle corners,
// thick outlines) are first collected in this mask, so each pixel flips once.
// It covers only the on-screen part of the box the lines can reach.
struct Mask {
    std::vector<std::uint8_t> bits;
    long long left = 0, top = 0, right = -1, bottom = -1; // inclusive, on the screen
};
Mask mask;
bool masking = false;

// Marks pixel i that a line left at v.
void mark_line_pixel(std::size_t i, std::uint8_t v) {
    if (write_mode == XOR_PUT)
        mark_xor(i, v, static_cast<std::uint8_t>(colour));
    else
        mark_lit(i, v);
}

void line_pixel(long long x, long long y) {
    if (!on_screen(x, y)) return;
    if (masking) {
        const long long w = mask.right - mask.left + 1;
        mask.bits[static_cast<std::size_t>((y - mask.top) * w + (x - mask.left))] = 1;
    } else {
        std::uint8_t& px = at(x, y);
        px = static_cast<std::uint8_t>(write_mode == XOR_PUT ? px ^ colour : colour);
        mark_line_pixel(static_cast<std::size_t>(&px - screen.data()), px);
        mark_row(y);
    }
}

// Starts collecting the pixels of lines drawn within [left, right] x [top, bottom]
// (thick lines included), when they are drawn in exclusive-or mode.
void begin_mask(long long left, long long top, long long right, long long bottom) {
    masking = write_mode == XOR_PUT;
    if (!masking) return;
    const long long reach = thickness == THICK_WIDTH ? 1 : 0;
    mask.left = std::max(left - reach, 0LL);
    mask.top = std::max(top - reach, 0LL);
    mask.right = std::min(right + reach, width - 1LL);
    mask.bottom = std::min(bottom + reach, height - 1LL);
    const long long w = std::max(mask.right - mask.left + 1, 0LL);
    const long long h = std::max(mask.bottom - mask.top + 1, 0LL);
    mask.bits.assign(static_cast<std::size_t>(w * h), 0);
}

void end_mask() {
    if (!masking) return;
    masking = false;
    std::size_t k = 0;
    for (long long y = mask.top; y <= mask.bottom; ++y)
        for (long long x = mask.left; x <= mask.right; ++x, ++k)
            if (mask.bits[k]) {
                std::uint8_t& px = at(x, y);
                px = static_cast<std::uint8_t>(px ^ colour);
                mark_line_pixel(static_cast<std::size_t>(&px - screen.data()), px);
                mark_row(y);
            }
}

// The minor coordinate of a line along its major axis u, stepped one u at a
// time: v is v1 + dv (u - u1) / du rounded, halves upward, kept as a whole
// part and a remainder in [0, 2 du), so no step divides. |dv| <= du.
constexpr long long FITS_64 = 1LL << 30; // factors whose product and sum stay within 64 bits

struct MinorStep {
    long long v = 0;    // v at the current u
    long long rem = 0;  // numerator left over, 0 <= rem < den
    long long den = 1;  // 2 du
    long long step = 0; // 2 dv

    MinorStep(long long u1, long long v1, long long du, long long dv, long long u) {
        if (du == 0) {
            v = v1;
            return;
        }
        den = 2 * du;
        step = 2 * dv;
        // Lines on and near the screen need no 128-bit product: the same
        // floor division in 64 bits gives the same numbers.
        if (std::llabs(step) < FITS_64 && std::llabs(u - u1) < FITS_64 && den < FITS_64)
            start<long long>(v1, du, u - u1);
        else
            start<i128>(v1, du, u - u1);
    }
    template <typename wide>
    void start(long long v1, long long du, long long along) {
        const wide num = static_cast<wide>(step) * along + du;
        wide q = num / den, r = num % den;
        if (r < 0) {
            --q;
            r += den;
        }
        v = v1 + static_cast<long long>(q);
        rem = static_cast<long long>(r);
    }
    void next() {
        rem += step;
        if (rem >= den) {
            rem -= den;
            ++v;
        } else if (rem < 0) {
            rem += den;
            --v;
        }
    }
};

// A thin line along row y from x1 to x2 (either order): the pixels, marks and
// their order of the stepped line below, in one pass over the row.
void draw_row(long long x1, long long x2, long long y) {
    if (y < 0 || y >= height) return;
    const long long lo = std::max(std::min(x1, x2), 0LL);
    const long long hi = std::min(std::max(x1, x2), width - 1LL);
    if (lo > hi) return;
    if (masking) {
        const long long w = mask.right - mask.left + 1;
        std::uint8_t* const bits = mask.bits.data() + (y - mask.top) * w;
        std::fill(bits + (lo - mask.left), bits + (hi - mask.left) + 1, std::uint8_t{1});
        return;
    }
    std::uint8_t* const row = &at(0, y);
    const auto c = static_cast<std::uint8_t>(colour);
    if (write_mode == XOR_PUT)
        for (long long x = lo; x <= hi; ++x)
            row[x] ^= c;
    else
        std::fill(row + lo, row + hi + 1, c);
    mark_row(y);
    if (lit_marks == nullptr && owner_marks == nullptr) return;
    const auto first = static_cast<std::size_t>(row - screen.data());
    if (write_mode != XOR_PUT && lit_marks == nullptr) // nothing glows: the row is the drawer's
        return mark_owners(first + static_cast<std::size_t>(lo),
                           static_cast<std::size_t>(hi - lo + 1));
    for (long long x = lo; x <= hi; ++x)
        mark_line_pixel(first + static_cast<std::size_t>(x), row[x]);
}

// Draws a line as a function of its major axis u: for each u of the clipped
// range, the minor coordinate v is the exact line's, rounded. Thick lines add
// the pixels beside it on the minor axis. Both directions give the same pixels.
void draw_line(long long x1, long long y1, long long x2, long long y2) {
    if (y1 == y2 && thickness != THICK_WIDTH) return draw_row(x1, x2, y1);
    bool xmajor = std::llabs(x2 - x1) >= std::llabs(y2 - y1);
    long long u1 = xmajor ? x1 : y1, v1 = xmajor ? y1 : x1;
    long long u2 = xmajor ? x2 : y2, v2 = xmajor ? y2 : x2;
    if (u1 > u2) {
        std::swap(u1, u2);
        std::swap(v1, v2);
    }
    long long du = u2 - u1, dv = v2 - v1;
    long long umax = (xmajor ? width : height) - 1;
    long long lo = std::max(u1, 0LL), hi = std::min(u2, umax);
    int half = thickness == THICK_WIDTH ? 1 : 0;
    MinorStep minor(u1, v1, du, dv, lo);
    for (long long u = lo; u <= hi; ++u, minor.next()) {
        const long long v = minor.v;
        if (v < -2 || v > static_cast<long long>(width) + height) continue;
        for (int k = -half; k <= half; ++k) {
            long long vv = v + k;
            if (xmajor)
                line_pixel(u, vv);
            else
                line_pixel(vv, u);
        }
    }
}

// ---- Circles and arcs --------------------------------------------------------

struct ArcSpan {
    double start = 0, span = 360; // degrees counterclockwise from 3 o'clock
};

bool in_arc(const ArcSpan& a, double dx, double dy, double rx, double ry) {
    if (a.span >= 360) return true;
    double deg = std::atan2(-dy * rx, dx * ry) * (180.0 / std::numbers::pi);
    double off = std::fmod(deg - a.start, 360.0);
    if (off < 0) off += 360.0;
    return off <= a.span + 1e-9;
}

void ellipse_point(long long cx, long long cy, long long dx, long long dy, double rx, double ry,
                   const ArcSpan& a) {
    if (in_arc(a, static_cast<double>(dx), static_cast<double>(dy), rx, ry))
        plot(cx + dx, cy + dy, colour);
}

// The outline is found column by column and row by row over the part of the
// bounding box that lies on the screen, which keeps it closed and bounded.
void draw_ellipse(long long cx, long long cy, long long rx, long long ry, const ArcSpan& a) {
    if (rx < 0 || ry < 0) return;
    if (cx + rx < 0 || cx - rx >= width || cy + ry < 0 || cy - ry >= height) return;
    double frx = static_cast<double>(rx), fry = static_cast<double>(ry);
    long long dxlo = std::max(-rx, -cx), dxhi = std::min(rx, width - 1 - cx);
    for (long long dx = dxlo; dx <= dxhi; ++dx) {
        double t = rx == 0 ? 0.0 : static_cast<double>(dx) / frx;
        auto dy = static_cast<long long>(std::llround(fry * std::sqrt(std::max(0.0, 1 - t * t))));
        ellipse_point(cx, cy, dx, dy, frx, fry, a);
        ellipse_point(cx, cy, dx, -dy, frx, fry, a);
    }
    long long dylo = std::max(-ry, -cy), dyhi = std::min(ry, height - 1 - cy);
    for (long long dy = dylo; dy <= dyhi; ++dy) {
        double t = ry == 0 ? 0.0 : static_cast<double>(dy) / fry;
        auto dx = static_cast<long long>(std::llround(frx * std::sqrt(std::max(0.0, 1 - t * t))));
        ellipse_point(cx, cy, dx, dy, frx, fry, a);
        ellipse_point(cx, cy, -dx, dy, frx, fry, a);
    }
}

// A circle of `radius` pixels across, made round on the screen: its height
// in pixels is the radius times the aspect ratio.
void draw_round(int x, int y, int radius, const ArcSpan& a) {
    const AdapterInfo& ad = current_adapter();
    long long r = std::llabs(static_cast<long long>(radius));
    int half = thickness == THICK_WIDTH ? 1 : 0;
    for (int k = -half; k <= half; ++k) {
        long long rx = r + k;
        if (rx < 0) continue;
        auto ry = std::llround(static_cast<double>(rx) * ad.xasp / ad.yasp);
        draw_ellipse(x, y, rx, ry, a);
    }
}

// ---- Text ------------------------------------------------------------------

void draw_glyph(long long x, long long y, unsigned char ch) {
    const std::uint8_t* rows = font8[ch];
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            if (!(rows[r] & (0x80 >> c))) continue;
            for (int dy = 0; dy < text_size; ++dy)
                for (int dx = 0; dx < text_size; ++dx)
                    plot(x + c * text_size + dx, y + r * text_size + dy, colour);
        }
}

// ---- Images ----------------------------------------------------------------

constexpr std::size_t HEADER = 4; // width and height, 16 bits each, little-endian
constexpr long long MAX_SIDE = 0xFFFF;

void normalise(int& a, int& b) {
    if (a > b) std::swap(a, b);
}

std::uint8_t apply(int op, std::uint8_t old, std::uint8_t src) {
    switch (op) {
    case XOR_PUT: return static_cast<std::uint8_t>(old ^ src);
    case 2: return static_cast<std::uint8_t>(old | src);
    case 3: return static_cast<std::uint8_t>(old & src);
    case 4: return static_cast<std::uint8_t>(~src & max_colour());
    default: return src;
    }
}

} // namespace

std::vector<std::uint8_t> screen;
bool graphics_on = false;

const AdapterInfo& adapter_info(Adapter a) {
    return adapters[static_cast<std::size_t>(a)];
}
const AdapterInfo& current_adapter() {
    return adapter_info(adapter);
}
void set_adapter(Adapter a) {
    configured = adapter = a;
}
int max_colour() {
    return current_adapter().colours - 1;
}

// Row r of the glyph of `ch` in a cell of the adapter's height.
std::uint8_t cell_bits(const AdapterInfo& ad, unsigned char ch, int r) {
    if (ad.cell_h >= 16) {
        int g = r - (ad.cell_h - 16) / 2; // centred in a taller cell
        return g >= 0 && g < 16 ? font16[ch][g] : 0;
    }
    if (ad.cell_h >= 13) return font14[ch][r + 14 - ad.cell_h]; // a 13-row cell drops the top row
    return r < 8 ? font8[ch][r] : 0;
}

// Each byte of a glyph row spread over eight pixels: 0xFF where a bit is set,
// the leftmost pixel (the highest bit) in the lowest byte.
constexpr std::array<std::uint64_t, 256> spread_bits = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned c = 0; c < 8; ++c)
            if (b & (0x80u >> c)) t[b] |= std::uint64_t{0xFF} << (8 * c);
    return t;
}();

constexpr int WIDEST_CELL = 16;
static_assert(std::all_of(adapters.begin(), adapters.end(),
                          [](const AdapterInfo& a) { return a.cell_w <= WIDEST_CELL; }));

// A cell is written row by row, a run of pixels each: the console writes
// thousands of them in a battle's start and end.
void draw_cell(int col, int row, unsigned char ch) {
    if (!graphics_on) return;
    const AdapterInfo& ad = current_adapter();
    const long long x0 = static_cast<long long>(col) * ad.cell_w;
    const long long y0 = static_cast<long long>(row) * ad.cell_h;
    const long long left = std::max(x0, 0LL), right = std::min(x0 + ad.cell_w, 0LL + width);
    const std::uint64_t lit = 0x0101010101010101ULL * static_cast<std::uint8_t>(max_colour());
    std::uint8_t pixels[WIDEST_CELL] = {}; // a row of the cell; columns from 8 on stay dark
    for (int r = 0; r < ad.cell_h && left < right; ++r) {
        const long long y = y0 + r;
        if (y < 0 || y >= height) continue;
        const std::uint64_t bits = spread_bits[cell_bits(ad, ch, r)] & lit;
        std::memcpy(pixels, &bits, sizeof bits);
        std::memcpy(&at(left, y), pixels + (left - x0), static_cast<std::size_t>(right - left));
        mark_owners(static_cast<std::size_t>(&at(left, y) - screen.data()),
                    static_cast<std::size_t>(right - left));
        mark_row(y);
    }
}

namespace {
// Who drew the pixels of a scroll moves up with them, in each of the owners'
// runs; the row it leaves at the bottom of `area` is no one's.
void scroll_owners(std::size_t row, std::size_t area) {
    if (!owners_whole()) return;
    settle_held();
    for (std::size_t run = 0; run < OWNER_RUNS; ++run) {
        std::uint8_t* const own = owner_marks + run * owner_count;
        std::memmove(own, own + row, area - row);
        std::fill(own + (area - row), own + area, std::uint8_t{0});
    }
}
} // namespace

void scroll_cells() {
    if (!graphics_on) return;
    const AdapterInfo& ad = current_adapter();
    auto row = static_cast<std::size_t>(width) * static_cast<std::size_t>(ad.cell_h);
    std::size_t area = row * ROWS;
    std::memmove(screen.data(), screen.data() + row, area - row);
    std::fill(screen.begin() + static_cast<long>(area - row),
              screen.begin() + static_cast<long>(area), 0);
    scroll_owners(row, area);
    mark_rows(0, static_cast<long long>(ad.cell_h) * ROWS);
}

void clear_cells() {
    if (!graphics_on) return;
    auto area =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(current_adapter().cell_h) * ROWS;
    std::fill(screen.begin(), screen.begin() + static_cast<long>(area), 0);
    mark_rows(0, static_cast<long long>(current_adapter().cell_h) * ROWS);
}

} // namespace detail

using namespace detail;

int registerbgidriver(int driver) {
    bool known = driver == CGA_driver || driver == EGAVGA_driver || driver == Herc_driver;
    return known ? driver : grInvalidDriver;
}

namespace {
bool adapter_of_driver(int driver, Adapter* a) {
    switch (driver) {
    case VGA: *a = Adapter::vga; return true;
    case EGA: *a = Adapter::ega; return true;
    case CGA: *a = Adapter::cga; return true;
    case HERCMONO: *a = Adapter::herc; return true;
    default: return false;
    }
}
} // namespace

void initgraph(int* graphdriver, int* graphmode, const char*) {
    Adapter a = configured;
    if (graphdriver && *graphdriver != DETECT && !adapter_of_driver(*graphdriver, &a)) {
        result = grNotDetected;
        return;
    }
    adapter = a;
    const AdapterInfo& ad = current_adapter();
    if (graphdriver) *graphdriver = ad.driver;
    if (graphmode) *graphmode = ad.mode;
    width = ad.width;
    height = ad.height;
    screen.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    drop_held();
    if (owner_marks != nullptr) // a new screen is no one's
        std::fill_n(owner_marks, OWNER_RUNS * owner_count, std::uint8_t{0});
    mark_rows(0, height);
    graphics_on = true;
    colour = max_colour();
    write_mode = COPY_PUT;
    thickness = NORM_WIDTH;
    text_size = 1;
    pen_x = pen_y = 0;
    result = grOk;
    console_reset();
    pump(true);
}

int graphresult() {
    return std::exchange(result, grOk);
}

const char* grapherrormsg(int code) {
    switch (code) {
    case grOk: return "No error";
    case grNotDetected: return "Graphics hardware not detected";
    case grInvalidDriver: return "Invalid device driver";
    default: return "Unknown graphics error";
    }
}

// The window shows the last graphics picture before the text screen replaces
// it: the drawing since the last frame would be lost otherwise.
void restorecrtmode() {
    pump(true);
    graphics_on = false;
    width = height = 0;
    screen.clear();
    screen.shrink_to_fit();
    console_reset();
    pump(true);
}

bool in_graphics() {
    return graphics_on;
}
int getmaxx() {
    return current_adapter().width - 1;
}
int getmaxy() {
    return current_adapter().height - 1;
}
int getmaxcolor() {
    return max_colour();
}

void getaspectratio(int* xasp, int* yasp) {
    if (xasp) *xasp = current_adapter().xasp;
    if (yasp) *yasp = current_adapter().yasp;
}

void setcolor(int c) {
    colour = c & max_colour();
}
int getcolor() {
    return colour;
}
void setwritemode(int mode) {
    write_mode = mode == XOR_PUT ? XOR_PUT : COPY_PUT;
}
int getwritemode() {
    return write_mode;
}

// Only solid lines exist here; the style and pattern are accepted as given.
void setlinestyle(int, unsigned, int thick) {
    thickness = thick == THICK_WIDTH ? THICK_WIDTH : NORM_WIDTH;
}

// The default font in horizontal direction is the only one; the size is kept
// within 1..10.
void settextstyle(int, int, int size) {
    text_size = std::clamp(size, 1, 10);
}

void putpixel(int x, int y, int c) {
    plot(x, y, c & max_colour());
    if (on_screen(x, y)) mark_lit(static_cast<std::size_t>(&at(x, y) - screen.data()), at(x, y));
}

int getpixel(int x, int y) {
    return on_screen(x, y) ? at(x, y) : 0;
}

void line(int x1, int y1, int x2, int y2) {
    draw_line(x1, y1, x2, y2);
}

void rectangle(int left, int top, int right, int bottom) {
    normalise(left, right);
    normalise(top, bottom);
    begin_mask(left, top, right, bottom);
    draw_line(left, top, right, top);
    draw_line(left, bottom, right, bottom);
    draw_line(left, top, left, bottom);
    draw_line(right, top, right, bottom);
    end_mask();
}

namespace {
int clamp_int(long long v) {
    return static_cast<int>(
        std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
} // namespace

void moveto(int x, int y) {
    pen_x = x;
    pen_y = y;
}

void moverel(int dx, int dy) {
    pen_x = clamp_int(static_cast<long long>(pen_x) + dx);
    pen_y = clamp_int(static_cast<long long>(pen_y) + dy);
}

void lineto(int x, int y) {
    draw_line(pen_x, pen_y, x, y);
    moveto(x, y);
}

int getx() {
    return pen_x;
}
int gety() {
    return pen_y;
}

void circle(int x, int y, int radius) {
    draw_round(x, y, radius, ArcSpan{});
}

void arc(int x, int y, int stangle, int endangle, int radius) {
    ArcSpan a;
    a.start = std::fmod(static_cast<double>(stangle), 360.0);
    if (a.start < 0) a.start += 360.0;
    double span = static_cast<double>(endangle) - static_cast<double>(stangle);
    if (span < 0) span = std::fmod(span, 360.0) + 360.0;
    a.span = std::min(span, 360.0);
    draw_round(x, y, radius, a);
}

namespace {

constexpr std::uint64_t BYTE_ONES = 0x0101010101010101ULL; // a byte times this: it in every byte

// The first index in [from, to) whose pixel is not `v`, eight at a time; `to` if none.
long long first_other(const std::uint8_t* px, long long from, long long to, std::uint8_t v) {
    const std::uint64_t all_v = BYTE_ONES * v;
    for (; from + 8 <= to; from += 8) {
        std::uint64_t w;
        std::memcpy(&w, px + from, sizeof w);
        if (w != all_v) break;
    }
    while (from < to && px[from] == v)
        ++from;
    return from;
}

// The first index in [from, to) whose pixel is `v`; `to` if none.
long long first_of(const std::uint8_t* px, long long from, long long to, std::uint8_t v) {
    if (from >= to) return to;
    const void* hit = std::memchr(px + from, v, static_cast<std::size_t>(to - from));
    return hit ? static_cast<const std::uint8_t*>(hit) - px : to;
}

// Where the open run around `x` in the row at `row` begins and ends; a pixel
// is open while it is not the border colour and, when a map of visited pixels
// is kept, not visited yet.
template <bool mapped>
std::pair<long long, long long> open_run(const std::uint8_t* px, const std::uint8_t* seen,
                                         std::uint8_t edge, long long row, long long x,
                                         long long w) {
    auto open = [px, seen, edge](long long i) { return px[i] != edge && (!mapped || !seen[i]); };
    long long l = x, r = x;
    if constexpr (mapped) {
        while (l > 0 && open(row + l - 1))
            --l;
        while (r + 1 < w && open(row + r + 1))
            ++r;
    } else {
        while (l > 0 && open(row + l - 1))
            --l;
        r = first_of(px, row + x, row + w, edge) - row - 1;
    }
    return {l, r};
}

// Pushes the first pixel of every open run of row `ny` within [l, r].
template <bool mapped>
void seed_runs(const std::uint8_t* px, const std::uint8_t* seen, std::uint8_t edge, long long w,
               int ny, long long l, long long r, std::vector<std::pair<int, int>>& stack) {
    const long long next = ny * w;
    if constexpr (mapped) {
        bool before = false;
        for (long long c = l; c <= r; ++c) {
            const bool now = px[next + c] != edge && !seen[next + c];
            if (now && !before) stack.emplace_back(static_cast<int>(c), ny);
            before = now;
        }
    } else {
        for (long long c = l; c <= r;) {
            c = first_other(px, next + c, next + r + 1, edge) - next;
            if (c > r) break;
            stack.emplace_back(static_cast<int>(c), ny);
            c = first_of(px, next + c, next + r + 1, edge) - next;
        }
    }
}

// Fills the 4-connected region of open pixels around (x, y) in `fill`, span by
// span (open: see open_run; `seen` is screen-sized when kept).
template <bool mapped>
void fill_region(int x, int y, std::uint8_t edge, std::uint8_t fill, std::uint8_t* seen) {
    std::uint8_t* const px = screen.data(); // held here: the stores below may alias any byte
    const long long w = width, h = height;
    std::vector<std::pair<int, int>> stack{{x, y}};
    while (!stack.empty()) {
        auto [sx, sy] = stack.back();
        stack.pop_back();
        const long long row = sy * w;
        if (px[row + sx] == edge || (mapped && seen[row + sx])) continue;
        const auto [l, r] = open_run<mapped>(px, seen, edge, row, sx, w);
        std::fill(px + row + l, px + row + r + 1, fill);
        mark_owners(static_cast<std::size_t>(row + l), static_cast<std::size_t>(r - l + 1));
        mark_row(sy);
        if (mapped) std::fill(seen + row + l, seen + row + r + 1, std::uint8_t{1});
        // The first pixel of every open run beside the span is a new seed.
        for (int ny : {sy - 1, sy + 1})
            if (ny >= 0 && ny < h) seed_runs<mapped>(px, seen, edge, w, ny, l, r, stack);
    }
}

} // namespace

// Scan-line fill of the region around the seed bounded by the border colour;
// a visited map keeps it finite whatever colours lie inside. The fill colour
// is the highest one: when that is the border colour too, a filled pixel is a
// border pixel and closes itself, and no map is needed.
void floodfill(int x, int y, int border) {
    border &= max_colour();
    if (!on_screen(x, y) || at(x, y) == border) return;
    const auto fill = static_cast<std::uint8_t>(max_colour());
    const auto edge = static_cast<std::uint8_t>(border);
    if (fill == edge) return fill_region<false>(x, y, edge, fill, nullptr);
    std::vector<std::uint8_t> seen(screen.size(), 0);
    fill_region<true>(x, y, edge, fill, seen.data());
}

void bar(int left, int top, int right, int bottom) {
    normalise(left, right);
    normalise(top, bottom);
    int l = std::max(left, 0), r = std::min(right, width - 1);
    int t = std::max(top, 0), b = std::min(bottom, height - 1);
    if (l > r) return;
    for (int y = t; y <= b; ++y) {
        std::fill_n(&at(l, y), r - l + 1, static_cast<std::uint8_t>(max_colour()));
        mark_owners(static_cast<std::size_t>(&at(l, y) - screen.data()),
                    static_cast<std::size_t>(r - l + 1));
        mark_row(y);
    }
}

void clearviewport() {
    std::fill(screen.begin(), screen.end(), 0);
    mark_rows(0, height);
    forget_lit();
    moveto(0, 0);
    pump();
}

void outtextxy(int x, int y, const char* text) {
    if (!text) return;
    long long step = 8LL * text_size;
    long long cx = x;
    for (const char* p = text; *p; ++p, cx += step) {
        if (cx >= width) break;
        if (cx + step <= 0 || y + step <= 0 || y >= height) continue;
        draw_glyph(cx, y, static_cast<unsigned char>(*p));
    }
    pump();
}

int textwidth(const char* text) {
    if (!text) return 0;
    long long w = 8LL * text_size * static_cast<long long>(std::strlen(text));
    return clamp_int(w);
}

int textheight(const char*) {
    return 8 * text_size;
}

namespace {
// Width and height of an inclusive rectangle, or false when a side does not
// fit the image header.
bool extent(int left, int top, int right, int bottom, long long* w, long long* h) {
    *w = std::llabs(static_cast<long long>(right) - left) + 1;
    *h = std::llabs(static_cast<long long>(bottom) - top) + 1;
    return *w <= MAX_SIDE && *h <= MAX_SIDE;
}

// Width and height from an image's header; false when the buffer is shorter
// than the image it describes.
bool read_header(std::span<const std::uint8_t> buf, long long* w, long long* h) {
    if (buf.size() < HEADER) return false;
    *w = buf[0] | (buf[1] << 8);
    *h = buf[2] | (buf[3] << 8);
    return buf.size() - HEADER >= static_cast<std::size_t>(*w * *h);
}
} // namespace

std::size_t imagesize(int left, int top, int right, int bottom) {
    long long w = 0, h = 0;
    if (!extent(left, top, right, bottom, &w, &h)) return 0;
    return HEADER + static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
}

void getimage(int left, int top, int right, int bottom, std::span<std::uint8_t> buf) {
    std::size_t need = imagesize(left, top, right, bottom);
    if (need == 0 || buf.size() < need) return;
    normalise(left, right);
    normalise(top, bottom);
    long long w = static_cast<long long>(right) - left + 1;
    long long h = static_cast<long long>(bottom) - top + 1;
    buf[0] = static_cast<std::uint8_t>(w & 0xFF);
    buf[1] = static_cast<std::uint8_t>(w >> 8);
    buf[2] = static_cast<std::uint8_t>(h & 0xFF);
    buf[3] = static_cast<std::uint8_t>(h >> 8);
    std::uint8_t* out = buf.data() + HEADER;
    // Row by row: the part on the screen is copied, the rest reads black.
    const long long c0 = std::clamp(-static_cast<long long>(left), 0LL, w);
    const long long c1 = std::clamp(static_cast<long long>(width) - left, c0, w);
    for (long long r = 0; r < h; ++r, out += w) {
        const long long y = top + r;
        if (y < 0 || y >= height || c1 <= c0) {
            std::fill(out, out + w, std::uint8_t{0});
            continue;
        }
        std::fill(out, out + c0, std::uint8_t{0});
        std::copy_n(&at(left + c0, y), c1 - c0, out + c0);
        std::fill(out + c1, out + w, std::uint8_t{0});
    }
}

namespace {
bool put_plain_xor(int left, int top, long long w, long long h, std::span<const std::uint8_t> img);
} // namespace

void putimage(int left, int top, std::span<const std::uint8_t> buf, int op) {
    long long w = 0, h = 0;
    if (!read_header(buf, &w, &h)) return;
    if (op == XOR_PUT && put_plain_xor(left, top, w, h, buf)) return;
    const std::uint8_t* in = buf.data() + HEADER;
    const auto mc = static_cast<std::uint8_t>(max_colour());
    const long long c0 = std::max(0LL, -static_cast<long long>(left));
    const long long c1 = std::min(w, static_cast<long long>(width) - left);
    // One operation for the whole image, chosen once, then row by row; the
    // afterglow's and the owners' marks of a row follow its pixels, so the
    // pixel loop is plain.
    auto rows = [&](auto combine) {
        for (long long r = 0; r < h; ++r) {
            const long long y = top + r;
            if (y < 0 || y >= height || c1 <= c0) continue;
            std::uint8_t* const px = &at(left + c0, y);
            const std::uint8_t* const src = in + r * w + c0;
            const long long n = c1 - c0;
            for (long long c = 0; c < n; ++c)
                px[c] = combine(px[c], static_cast<std::uint8_t>(src[c] & mc));
            mark_row(y);
            if (lit_marks == nullptr && owner_marks == nullptr) continue;
            const auto first = static_cast<std::size_t>(px - screen.data());
            for (long long c = 0; c < n; ++c)
                if (op == XOR_PUT)
                    mark_xor(first + static_cast<std::size_t>(c), px[c],
                             static_cast<std::uint8_t>(src[c] & mc));
                else
                    mark_lit(first + static_cast<std::size_t>(c), px[c]);
        }
    };
    if (op == XOR_PUT)
        rows([](std::uint8_t old, std::uint8_t s) { return static_cast<std::uint8_t>(old ^ s); });
    else
        rows([op](std::uint8_t old, std::uint8_t s) { return apply(op, old, s); });
    pump();
}

namespace {

// Exclusive-or of an image, masked to the colours, onto the screen from px on,
// and whether every result equals its source byte: sixteen bytes at a time,
// as exclusive-or and the mask work on each bit alone, then byte by byte.
// `shown` of each row's w bytes and `rows` of its h rows lie on the screen;
// the rest reads back as black.
struct xor_rows {
    std::uint8_t* px;
    const std::uint8_t* src;
    long long w, h, shown, rows;
};
// With `fixed` non-zero every row is that wide and wholly on the screen, and
// with `fixed_h` non-zero there are that many: the compiler then lays the rows
// out four at a time (sixteen at once would want more registers than there
// are).
template <long long fixed, long long fixed_h>
bool xor_rows_match(xor_rows m, std::uint8_t mc) {
    const bytes16 mask = bytes16{} + mc;
    bytes16 differs{};
    std::uint8_t rest = 0;
    const long long w = fixed != 0 ? fixed : m.w;
    const long long stride = width; // held here: the stores may alias it
    const long long h = fixed_h != 0 ? fixed_h : m.h;
#pragma GCC unroll 4
    for (long long r = 0; r < h; ++r, m.px += stride, m.src += w) {
        const long long n = fixed != 0 ? fixed : r < m.rows ? m.shown : 0;
        long long c = 0;
        for (; c + 16 <= n; c += 16) {
            bytes16 row, image;
            std::memcpy(&row, m.px + c, sizeof row);
            std::memcpy(&image, m.src + c, sizeof image);
            row ^= image & mask;
            std::memcpy(m.px + c, &row, sizeof row);
            differs |= row ^ image;
        }
        for (; c < n; ++c) {
            m.px[c] = static_cast<std::uint8_t>(m.px[c] ^ (m.src[c] & mc));
            rest |= static_cast<std::uint8_t>(m.px[c] ^ m.src[c]);
        }
        for (; c < w; ++c)
            rest |= m.src[c];
    }
    std::uint64_t half[2];
    std::memcpy(half, &differs, sizeof half);
    return (half[0] | half[1] | rest) == 0;
}

// The width of the tronks' images on the 640-pixel screens, columns 0..xsize
// with xsize = 639 / 40, and their height on the square pixels of VGA.
constexpr long long TRONK_IMAGE_SIDE = 16;

// xor_put_matches for an image wholly on the screen or partly beyond its right
// and bottom edges, with no marks to keep: one pass over its pixels.
bool xor_put_matches_here(int left, int top, long long w, long long h,
                          std::span<const std::uint8_t> img) {
    const auto mc = static_cast<std::uint8_t>(max_colour());
    const std::uint8_t* const src = img.data() + HEADER;
    const bool whole = left + w <= width && top + h <= height;
    bool same = false;
    if (whole && w == TRONK_IMAGE_SIDE) {
        same = xor_rows_match<TRONK_IMAGE_SIDE, 0>({&at(left, top), src, w, h, w, h}, mc);
    } else {
        const long long shown_w = std::clamp(static_cast<long long>(width) - left, 0LL, w);
        const long long shown_h = std::min(h, static_cast<long long>(height) - top);
        // Rows below the screen point nowhere: their pixels are never touched.
        std::uint8_t* const px = top < height && left < width ? &at(left, top) : screen.data();
        same = xor_rows_match<0, 0>({px, src, w, h, shown_w, shown_h}, mc);
    }
    pump();
    return same;
}

bool all_zero(bytes16 b) {
    std::uint64_t half[2];
    std::memcpy(half, &b, sizeof half);
    return (half[0] | half[1]) == 0;
}

// What own_xor16 needs of the drawing owner, the same for a whole image:
// spread over sixteen bytes once, as the owners' stores may change owner_now
// for all the compiler knows.
struct xor_drawer {
    bytes16 now;     // 1 + the owner, or 0
    bytes16 high;    // the owner's part of its toggles
    bytes16 tronk;   // all bits when the owner is a tronk's: its toggles come above owners
    bytes16 colours; // the mask of the colours
    std::size_t run; // owner_count, from one run of owners to the next
};

xor_drawer drawer_now(std::uint8_t mc) {
    const auto high = static_cast<std::uint8_t>(owner_now << 4);
    const std::uint8_t tronk = high != 0 ? 0xFF : 0;
    return {bytes16{} + owner_now, bytes16{} + high, bytes16{} + tronk, bytes16{} + mc,
            owner_count};
}

constexpr bytes16 FIRST_TOGGLES = bytes16{} + FIRST_TOGGLE;

// owner_before on sixteen bytes.
bytes16 owner_before16(bytes16 before) {
    const auto toggled_under = reinterpret_cast<bytes16>(before >= FIRST_TOGGLES);
    return (toggled_under & (before >> 4)) | (~toggled_under & before);
}

// toggled_under on sixteen bytes.
bytes16 toggled_under16(bytes16 before) {
    return reinterpret_cast<bytes16>(before >= FIRST_TOGGLES) & before;
}

// own_xor on the sixteen pixels of owners' runs `own` on, whose screen pixels
// at `px` are now v after `drawn` was put on them by exclusive-or: in masks
// of all bits or none, without a branch. Two cases come most, as a tronk
// moves: its box put where no drawing waits to be drawn again, and put again
// where it stood; they take the short ways, which give what the long one does.
[[gnu::always_inline]] inline void own_xor16(std::uint8_t* own, const std::uint8_t* px,
                                             bytes16 drawn, const xor_drawer& d) {
    std::uint8_t* const toggled_at = own + TOGGLED * d.run;
    std::uint8_t* const before_at = own + OWNED_BEFORE * d.run;
    bytes16 owner, toggled, before, v;
    std::memcpy(&owner, own, sizeof owner);
    std::memcpy(&toggled, toggled_at, sizeof toggled);
    std::memcpy(&before, before_at, sizeof before);
    std::memcpy(&v, px, sizeof v);
    const bytes16 toggle = d.high | drawn;
    const auto put = reinterpret_cast<bytes16>(drawn != 0);
    if (all_zero(toggled)) { // each pixel put is drawn fresh
        before = (put & owner) | (~put & before);
        owner = (put & d.now) | (~put & owner);
        toggled = put & toggle;
        std::memcpy(own, &owner, sizeof owner);
        std::memcpy(toggled_at, &toggled, sizeof toggled);
        std::memcpy(before_at, &before, sizeof before);
        return;
    }
    if (all_zero(put & reinterpret_cast<bytes16>(toggled != toggle))) { // each one undone
        const bytes16 back = put & reinterpret_cast<bytes16>(v != 0);
        owner = (back & owner_before16(before)) | (put & ~back & d.now) | (~put & owner);
        toggled = (put & toggled_under16(before)) | (~put & toggled);
        before = ~put & before;
        std::memcpy(own, &owner, sizeof owner);
        std::memcpy(toggled_at, &toggled, sizeof toggled);
        std::memcpy(before_at, &before, sizeof before);
        return;
    }
    const bytes16 undo = put & reinterpret_cast<bytes16>(toggled == toggle);
    const bytes16 under = put & ~undo & reinterpret_cast<bytes16>(before == toggle) & d.tronk &
                          reinterpret_cast<bytes16>(toggled != 0);
    const bytes16 back = undo & reinterpret_cast<bytes16>(v != 0);
    const bytes16 fresh = put & ~undo & ~under;
    const auto toggled_below = reinterpret_cast<bytes16>(toggled >= FIRST_TOGGLES);
    const bytes16 to = (back & owner_before16(before)) | (~back & d.now);
    const bytes16 below = (toggled_below & toggled) | (~toggled_below & owner);
    owner = (fresh & d.now) | (undo & to) | (~(fresh | undo) & owner);
    toggled =
        (fresh & toggle) | (undo & toggled_under16(before)) | (~put & toggled) | (under & toggled);
    before = (fresh & below) | (~(fresh | under | undo) & before);
    std::memcpy(own, &owner, sizeof owner);
    std::memcpy(toggled_at, &toggled, sizeof toggled);
    std::memcpy(before_at, &before, sizeof before);
}

// Who drew an image that xor_put_matches put by exclusive-or (mark_xor): held
// for later when it is a tronk's box put unseen (hold_box), else sixteen
// pixels of a row at a time, the rest one by one. Out of line, so that the
// ways without owners stay short.
[[gnu::noinline]] void mark_xor_image(int left, int top, long long w, long long h,
                                      std::span<const std::uint8_t> img) {
    const long long shown_w = std::clamp(static_cast<long long>(width) - left, 0LL, w);
    const long long shown_h = std::min(h, static_cast<long long>(height) - top);
    if (!owners_whole()) return;
    const auto mc = static_cast<std::uint8_t>(max_colour());
    const bool box = shown_w == TRONK_IMAGE_SIDE && shown_h > 0; // rows of sixteen pixels
    if (box && w == TRONK_IMAGE_SIDE && shown_h == TRONK_IMAGE_SIDE) {
        if (hold_box(left, top, static_cast<std::size_t>(width), img.data() + HEADER, mc)) return;
    } else if (held_boxes != 0) {
        settle_held_in(left, top, left + shown_w - 1, top + shown_h - 1);
    }
    const xor_drawer d = drawer_now(mc);
    if (box) { // a tronk's box
        const std::uint8_t* const src = img.data() + HEADER;
        std::uint8_t* const px = &at(left, top);
        std::uint8_t* const own = owner_marks + (px - screen.data());
        const long long stride = width;
#pragma GCC unroll 16
        for (long long r = 0; r < shown_h; ++r) {
            bytes16 drawn;
            std::memcpy(&drawn, src + r * w, sizeof drawn);
            own_xor16(own + r * stride, px + r * stride, drawn & d.colours, d);
        }
        return;
    }
    for (long long r = 0; r < shown_h; ++r) {
        const std::uint8_t* const src = img.data() + HEADER + r * w;
        const std::uint8_t* const px = &at(left, top + r);
        std::uint8_t* const own = owner_marks + (px - screen.data());
        long long c = 0;
        for (; c + 16 <= shown_w; c += 16) {
            bytes16 drawn;
            std::memcpy(&drawn, src + c, sizeof drawn);
            own_xor16(own + c, px + c, drawn & d.colours, d);
        }
        for (; c < shown_w; ++c)
            own_xor(own + c, px[c], static_cast<std::uint8_t>(src[c] & mc));
    }
}

// Whether img is a tronk's box to be put wholly on the screen at (left, top),
// (right, bottom) its other corner, where nothing is marked but who drew it.
bool plain_box(long long left, long long top, long long right, long long bottom,
               std::span<const std::uint8_t> img) {
    constexpr auto side = static_cast<std::uint8_t>(TRONK_IMAGE_SIDE);
    return lit_marks == nullptr && dirty_rows == nullptr && right - left + 1 == side &&
           bottom - top + 1 == side && left >= 0 && top >= 0 && right < width && bottom < height &&
           img.size() >= HEADER + side * side && img[0] == side && img[1] == 0 && img[2] == side &&
           img[3] == 0;
}

// What follows an image of w by h put by exclusive-or at (left, top) where
// nothing but who drew it is marked: its owners, and its rows as drawn.
void marked_after_xor(int left, int top, long long w, long long h,
                      std::span<const std::uint8_t> img) {
    if (owner_marks != nullptr) mark_xor_image(left, top, w, h, img);
    mark_drawn(top, top + h);
}

// putimage by exclusive-or of an image from (left, top) on, where nothing but
// who drew it is marked, as xor_put_matches puts one: sixteen pixels at a time
// (the bursts of shells and the bumps of tronks). False, with nothing done,
// when the image starts off the screen or more is marked.
bool put_plain_xor(int left, int top, long long w, long long h, std::span<const std::uint8_t> img) {
    if (lit_marks != nullptr || dirty_rows != nullptr || left < 0 || top < 0 || left >= width ||
        top >= height || (owner_marks != nullptr && !owners_whole()))
        return false;
    xor_put_matches_here(left, top, w, h, img);
    marked_after_xor(left, top, w, h, img);
    return true;
}

// xor_put_matches for a plain_box, the image put most by far: apart from the
// way for any image, whose every call sets much up.
[[gnu::noinline]] bool xor_box_matches(int left, int top, std::span<const std::uint8_t> img) {
    constexpr long long side = TRONK_IMAGE_SIDE;
    const bool same =
        xor_rows_match<side, side>({&at(left, top), img.data() + HEADER, side, side, side, side},
                                   static_cast<std::uint8_t>(max_colour()));
    pump();
    marked_after_xor(left, top, side, side, img);
    return same;
}

// xor_put_matches for any image.
[[gnu::noinline]] bool xor_any_matches(int left, int top, int right, int bottom,
                                       std::span<const std::uint8_t> img,
                                       std::span<std::uint8_t> back) {
    long long w = 0, h = 0;
    // The rectangle is img's own: its sides are those of the header. Who drew
    // it is kept after the image is put; nothing else may be marked.
    const bool plain = lit_marks == nullptr && dirty_rows == nullptr && read_header(img, &w, &h) &&
                       left >= 0 && top >= 0 && left <= right && top <= bottom &&
                       static_cast<long long>(right) - left + 1 == w &&
                       static_cast<long long>(bottom) - top + 1 == h;
    if (plain) {
        const bool same = xor_put_matches_here(left, top, w, h, img);
        marked_after_xor(left, top, w, h, img);
        return same;
    }
    putimage(left, top, img, XOR_PUT);
    getimage(left, top, right, bottom, back);
    return same_image(img, back);
}
} // namespace

bool xor_put_matches(int left, int top, int right, int bottom, std::span<const std::uint8_t> img,
                     std::span<std::uint8_t> back) {
    if (plain_box(left, top, right, bottom, img)) return xor_box_matches(left, top, img);
    return xor_any_matches(left, top, right, bottom, img, back);
}

bool same_image(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    long long w = 0, h = 0;
    if (!read_header(a, &w, &h)) return false;
    auto n = static_cast<long>(HEADER) + static_cast<long>(w * h);
    return b.size() >= static_cast<std::size_t>(n) &&
           std::equal(a.begin(), a.begin() + n, b.begin());
}

const std::uint8_t* screen_pixels() {
    return graphics_on ? screen.data() : nullptr;
}

namespace detail {

namespace {
// The drawing settings, copied whole.
struct drawing_settings {
    bool on;
    Adapter in_use;
    int w, h, c, mode, thick, size, x, y;
    std::uint8_t owner;
};

} // namespace

SavedState save_graphics() {
    const drawing_settings d{graphics_on, adapter,   width, height, colour,   write_mode,
                             thickness,   text_size, pen_x, pen_y,  owner_now};
    SavedScreen saved = save_screen(static_cast<std::size_t>(width));
    SavedState s;
    s.bytes = sizeof d + saved.bytes;
    s.restore = [d, saved = std::move(saved)] {
        std::tie(graphics_on, adapter, width, height, colour, write_mode) =
            std::tie(d.on, d.in_use, d.w, d.h, d.c, d.mode);
        std::tie(thickness, text_size, pen_x, pen_y, owner_now) =
            std::tie(d.thick, d.size, d.x, d.y, d.owner);
        restore_screen(saved);
        forget_lit();
        presenter_reset();
    };
    return s;
}

} // namespace detail

} // namespace pc
