// The picture a window shows, composed from the emulated screen: the screen
// stretched to its 4:3 shape, the afterglow of what drawings lit and erased
// between two pictures (the phosphor of the old monitor kept the scanner beam,
// a burst and a shell's track visible, and so does this), the tint of what each
// tronk drew, the status bar under the screen and the inspector pane beside it.
// Only the picture has these: the screen, screenshots and headless runs keep
// the true pixels. Any backend that shows pictures uses it; it knows no window
// system.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "surface.h"

namespace pc {
namespace detail {

std::uint8_t* lit_marks = nullptr;
std::size_t lit_count = 0;
std::vector<std::uint32_t> lit_pixels;
std::uint8_t* owner_marks = nullptr;
std::size_t owner_count = 0;
std::uint8_t owner_now = 0;
std::uint8_t* dirty_rows = nullptr;
std::size_t dirty_count = 0;

namespace {

constexpr std::uint32_t GLOW_MS = 120;   // an afterglow fades out over this long
constexpr int CHAR_W = 8, CHAR_H = 16;   // cells of the bar and the pane
constexpr int BAR_H = STATUS_BAR_HEIGHT; // the status bar's strip
constexpr int PANE_COLS = 46;            // characters of a pane line
constexpr int PANE_W = PANE_COLS * CHAR_W + 12;
constexpr char CUT_MARK = '\xAF'; // >> in the console font
constexpr std::uint32_t OPAQUE = 0xFF000000u;
constexpr std::uint32_t BAR_BACK = OPAQUE | 0x202040u, BAR_TEXT = OPAQUE | 0xE0E0E0u;
constexpr std::uint32_t PANE_BACK = OPAQUE | 0x101828u, PANE_TEXT = OPAQUE | 0xD0D8E0u;
constexpr std::uint32_t GAP = 2 * CHAR_W; // between two status fields

struct Glow {
    std::size_t index;   // pixel of the screen
    std::uint32_t rgb;   // its colour while lit, brightened
    std::uint32_t since; // when the drawing that lit it was erased
};

// Told apart by colour-blind eyes too (each pair differs under simulated
// red, green and blue blindness), and none is white, black or dark on black.
constexpr std::uint32_t TINTS[10] = {0xE69F00, 0x56B4E9, 0xF0E442, 0xCC79A7, 0x009E73,
                                     0xD55E00, 0x0072B2, 0xFFAABB, 0x99DDFF, 0x8C564B};

bool glow_on = true;
bool tint_on = true;
OverlaySource source = nullptr;
std::vector<std::uint8_t> marks;   // lit since the last picture, by pixel
std::vector<std::uint8_t> owners;  // who drew each pixel last, 1 + the owner (owner_marks)
std::vector<std::uint8_t> dirty;   // rows of the graphics screen drawn since the last picture
std::vector<Glow> glows;           // fading now
std::vector<std::uint8_t> shown;   // the text screen as the last picture had it
bool shown_graphics = false;       // the last picture showed the graphics screen
std::vector<std::uint8_t> fresh;   // rows of the screen this picture composes afresh
std::vector<std::uint8_t> changed; // rows of the picture that this one changed
std::vector<RowBand> bands;        // the same, as runs
const std::uint8_t (*shown_palette)[3] = nullptr;
int screen_w = 0, screen_h = 0;     // of the screen in the picture (4:3)
int frame_w = 0, frame_h = 0;       // of the screen itself
std::vector<std::uint32_t> native;  // the screen in RGB with its glow, by pixel
std::vector<std::uint32_t> picture; // what is presented
int pic_w = 0, pic_h = 0;
Overlay overlay, drawn_overlay; // asked for now, and in the last picture
bool whole = true;              // the next picture is composed afresh
std::uint32_t held_ms = 0;      // time the game stood still, left out of glows' ages
std::uint32_t last_ms = 0;      // the clock at the last picture
bool clock_seen = false;
bool unseen = false; // see run_unseen
struct {
    std::uint8_t *lit, *dirty;
} held_marks{}; // the drawings' marks while they are unseen

std::uint32_t rgb_of(const std::uint8_t* c) {
    return OPAQUE | (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
}

// Halfway to white, so that a dark colour's glow still shows on black.
std::uint32_t brightened(std::uint32_t rgb) {
    std::uint32_t out = OPAQUE;
    for (int shift : {0, 8, 16})
        out |= ((((rgb >> shift) & 0xFFu) + 255) / 2) << shift;
    return out;
}

// The colour pixel i shows with value v: its owner's tint when it has one
// and is lit.
std::uint32_t shown_colour(const Frame& f, std::size_t i, std::uint8_t v) {
    if (v != 0 && tint_on && i < owner_count && owners[i] != 0)
        return OPAQUE | TINTS[(owners[i] - 1) % 10];
    return rgb_of(f.palette[v % f.colours]);
}

std::uint32_t scaled(std::uint32_t rgb, std::uint32_t num, std::uint32_t den) {
    std::uint32_t out = OPAQUE;
    for (int shift : {0, 8, 16})
        out |= (((rgb >> shift) & 0xFFu) * num / den) << shift;
    return out;
}

std::uint32_t brighter(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out = OPAQUE;
    for (int shift : {0, 8, 16})
        out |= std::max((a >> shift) & 0xFFu, (b >> shift) & 0xFFu) << shift;
    return out;
}

// ---- Afterglow ----------------------------------------------------------------

bool shows_graphics(const Frame& f) {
    return f.pixels == screen.data() && graphics_on;
}

// Forgets the pixels lit before: the map is cleared where the list says.
void clear_lit() {
    for (std::uint32_t i : lit_pixels)
        if (i < marks.size()) marks[i] = 0;
    lit_pixels.clear();
}

// Who draws on the graphics screen is kept from its first drawing on, also
// while the drawings are unseen, and while the text screen is shown (a seek
// from a battle's ending puts a graphics screen and its owners back).
void track_owners(const Frame& f) {
    if (shows_graphics(f) && owners.size() != OWNER_RUNS * screen.size()) {
        drop_held();
        owners.assign(OWNER_RUNS * screen.size(), 0);
    }
    owner_marks = owners.empty() ? nullptr : owners.data();
    owner_count = owners.size() / OWNER_RUNS;
}

void track_marks(const Frame& f) {
    bool graphics = shows_graphics(f);
    bool on = glow_on && graphics;
    clear_lit();
    if (!on)
        marks.clear();
    else if (marks.size() != screen.size())
        marks.assign(screen.size(), 0);
    lit_marks = on ? marks.data() : nullptr;
    lit_count = marks.size();
    track_owners(f);
    dirty.assign(graphics ? static_cast<std::size_t>(f.height) : 0, 0);
    dirty_rows = graphics ? dirty.data() : nullptr;
    dirty_count = dirty.size();
}

// A pixel lit since the last picture that no longer shows its colour was
// erased before anyone saw it: it glows from now on.
void collect_glows(const Frame& f, std::uint32_t now) {
    if (!lit_marks) return;
    const auto pixels = static_cast<std::size_t>(f.width) * f.height;
    for (std::uint32_t i : lit_pixels)
        if (i < pixels && f.pixels[i] != marks[i])
            glows.push_back({i, brightened(shown_colour(f, i, marks[i])), now});
    clear_lit();
}

// ---- Screen part ----------------------------------------------------------------

// Rows [first, last) of the picture changed.
void picture_changed(int first, int last) {
    std::fill(changed.begin() + first, changed.begin() + last, std::uint8_t{1});
}

// The rows of the screen that changed since the last picture: on the graphics
// screen those that drawings wrote, on the text screen those that differ.
void changed_screen_rows(const Frame& f) {
    if (shows_graphics(f)) {
        std::copy_n(dirty.begin(), std::min(dirty.size(), fresh.size()), fresh.begin());
        shown.clear();
        return;
    }
    const auto w = static_cast<std::size_t>(f.width), n = w * f.height;
    const bool same_size = shown.size() == n;
    for (int y = 0; y < f.height; ++y)
        fresh[y] = !same_size || std::memcmp(&f.pixels[y * w], &shown[y * w], w) != 0;
    shown.assign(f.pixels, f.pixels + n);
}

// Each glowing pixel lights itself and, fainter, its four neighbours: a
// two-pixel shell stays visible at the window's scale.
void paint_glow(const Glow& g, std::uint32_t now) {
    std::uint32_t age = now - g.since;
    if (age >= GLOW_MS) return;
    std::uint32_t full = scaled(g.rgb, GLOW_MS - age, GLOW_MS), half = scaled(full, 1, 2);
    int x = static_cast<int>(g.index % frame_w), y = static_cast<int>(g.index / frame_w);
    constexpr int around[5][3] = {{0, 0, 1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
    for (const auto& d : around) {
        int px = x + d[0], py = y + d[1];
        if (px < 0 || py < 0 || px >= frame_w || py >= frame_h) continue;
        std::uint32_t& to = native[static_cast<std::size_t>(py) * frame_w + px];
        to = brighter(to, d[2] ? full : half);
    }
}

// Rows that glows touch, at their neighbours too.
void glow_rows() {
    for (const Glow& g : glows) {
        int y = static_cast<int>(g.index / frame_w);
        for (int r = std::max(0, y - 1); r < std::min(frame_h, y + 2); ++r)
            fresh[r] = 1;
    }
}

void expire_glows(std::uint32_t now) {
    std::erase_if(glows, [now](const Glow& g) { return now - g.since >= GLOW_MS; });
}

void paint_native(const Frame& f, std::uint32_t now) {
    for (int y = 0; y < f.height; ++y) {
        if (!fresh[y]) continue;
        for (int x = 0; x < f.width; ++x) {
            std::size_t i = static_cast<std::size_t>(y) * f.width + x;
            native[i] = shown_colour(f, i, f.pixels[i]);
        }
    }
    for (const Glow& g : glows)
        paint_glow(g, now);
}

// Copies the fresh native rows into the picture, row by nearest row.
void stretch() {
    for (int oy = 0; oy < screen_h; ++oy) {
        int y = std::min(frame_h - 1, oy * frame_h / screen_h);
        if (!fresh[y]) continue;
        std::copy_n(&native[static_cast<std::size_t>(y) * frame_w], frame_w,
                    &picture[static_cast<std::size_t>(oy) * pic_w]);
        picture_changed(oy, oy + 1);
    }
}

// ---- Text of the bar and the pane -------------------------------------------------

void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    for (int r = y; r < y + h && r < pic_h; ++r)
        std::fill_n(&picture[static_cast<std::size_t>(r) * pic_w + x], std::min(w, pic_w - x), rgb);
}

void draw_text(int x, int y, const std::string& s, std::uint32_t rgb) {
    for (unsigned char ch : s) {
        if (x + CHAR_W > pic_w) return;
        for (int r = 0; r < CHAR_H; ++r)
            for (int c = 0; c < CHAR_W; ++c)
                if (font16[ch][r] & (0x80 >> c))
                    picture[static_cast<std::size_t>(y + r) * pic_w + x + c] = rgb;
        x += CHAR_W;
    }
}

// The gap between the bar's fields: two blanks, or one where the fields
// would not fit the narrowest screen's width with two.
int bar_gap() {
    std::size_t chars = 0;
    for (const std::string& field : overlay.status)
        chars += field.size();
    const std::size_t gaps = overlay.status.empty() ? 0 : overlay.status.size() - 1;
    const auto room = static_cast<std::size_t>((screen_w - CHAR_W / 2) / CHAR_W);
    return chars + 2 * gaps <= room ? static_cast<int>(GAP) : CHAR_W;
}

void draw_bar() {
    fill(0, screen_h, pic_w, BAR_H, BAR_BACK);
    int x = CHAR_W / 2;
    const int gap = bar_gap();
    for (const std::string& field : overlay.status) {
        draw_text(x, screen_h + 2, field, BAR_TEXT);
        x += static_cast<int>(field.size()) * CHAR_W + gap;
    }
}

// A line longer than the pane ends in a mark where it is cut.
std::string fitted_line(const std::string& line) {
    if (line.size() <= static_cast<std::size_t>(PANE_COLS)) return line;
    return line.substr(0, PANE_COLS - 1) + CUT_MARK;
}

// Beside the screen and above the bar, which runs under both: the bar's
// last fields stay readable while the pane is open.
void draw_pane() {
    fill(screen_w, 0, PANE_W, screen_h, PANE_BACK);
    int y = 4;
    for (const std::string& line : overlay.pane) {
        if (y + CHAR_H > screen_h) return;
        draw_text(screen_w + 6, y, fitted_line(line), PANE_TEXT);
        y += CHAR_H;
    }
}

// ---- Composition ------------------------------------------------------------------

// Sizes for frame f and the pane; true when the picture changed shape.
bool shape_for(const Frame& f) {
    int sw = f.width, sh = f.width * 3 / 4;
    int w = sw + (overlay.pane.empty() ? 0 : PANE_W), h = sh + BAR_H;
    bool same = w == pic_w && h == pic_h && f.width == frame_w && f.height == frame_h &&
                f.palette == shown_palette;
    if (same) return false;
    screen_w = sw, screen_h = sh, pic_w = w, pic_h = h;
    frame_w = f.width, frame_h = f.height;
    shown_palette = f.palette;
    picture.assign(static_cast<std::size_t>(w) * h, OPAQUE);
    native.assign(static_cast<std::size_t>(f.width) * f.height, OPAQUE);
    glows.clear();
    return true;
}

void compose_screen(const Frame& f, std::uint32_t now) {
    fresh.assign(static_cast<std::size_t>(f.height), 0);
    changed_screen_rows(f);
    if (whole) std::fill(fresh.begin(), fresh.end(), std::uint8_t{1});
    glow_rows(); // the glows of the last picture, to paint them fainter or away
    collect_glows(f, now);
    expire_glows(now);
    glow_rows();
    paint_native(f, now);
    stretch();
}

// The changed rows as runs, and the first and last of them, for the backend.
void hand_on_bands(Picture& p) {
    bands.clear();
    for (int y = 0; y < pic_h; ++y) {
        if (!changed[y]) continue;
        if (!bands.empty() && bands.back().last == y)
            bands.back().last = y + 1;
        else
            bands.push_back({y, y + 1});
    }
    p.bands = bands.data();
    p.band_count = static_cast<int>(bands.size());
    p.first = bands.empty() ? 0 : bands.front().first;
    p.last = bands.empty() ? 0 : bands.back().last;
}

// The glows' clock: the time the game stands still is left out, so that what
// the last step lit stays lit while it is looked at.
std::uint32_t glow_clock(std::uint32_t now_ms, bool hold) {
    if (clock_seen && hold) held_ms += now_ms - last_ms;
    clock_seen = true;
    last_ms = now_ms;
    return now_ms - held_ms;
}

// The picture as it stands, no row of it changed: the one shown while drawings are unseen.
Picture held_picture() {
    Picture p;
    p.width = pic_w, p.height = pic_h;
    p.screen_w = screen_w, p.screen_h = screen_h;
    p.rgb = picture.data();
    return p;
}

} // namespace

Picture compose_picture(std::uint32_t now_ms) {
    if (unseen) {
        track_owners(current_frame());
        return held_picture();
    }
    settle_held(); // the picture shows who drew each pixel
    Frame f = current_frame();
    overlay = Overlay{};
    if (source) source(overlay);
    if (shape_for(f) || shows_graphics(f) != shown_graphics) whole = true;
    shown_graphics = shows_graphics(f);
    changed.assign(static_cast<std::size_t>(pic_h), 0);
    compose_screen(f, glow_clock(now_ms, overlay.hold));
    if (whole || overlay.status != drawn_overlay.status) {
        draw_bar();
        picture_changed(screen_h, pic_h);
    }
    if (!overlay.pane.empty() && (whole || overlay.pane != drawn_overlay.pane)) {
        draw_pane();
        picture_changed(0, screen_h);
    }
    drawn_overlay = overlay;
    whole = false;
    track_marks(f);
    Picture p = held_picture();
    hand_on_bands(p);
    p.fading = !glows.empty() && !overlay.hold;
    return p;
}

void presenter_reset() {
    whole = true;
}

void stop_presenting() {
    drop_held();
    held_marks = {};
    lit_marks = nullptr;
    lit_count = 0;
    owner_marks = nullptr;
    owner_count = 0;
    dirty_rows = nullptr;
    dirty_count = 0;
    lit_pixels.clear();
    marks.clear();
    owners.clear();
    dirty.clear();
    glows.clear();
    whole = true;
}

bool running_unseen() {
    return unseen;
}

} // namespace detail

void set_overlay_source(OverlaySource s) {
    detail::source = s;
}

bool drawing_recorded() {
    return detail::drawing_marked();
}

void set_afterglow(bool on) {
    detail::glow_on = on;
    if (!on) detail::lit_marks = detail::held_marks.lit = nullptr;
}

bool afterglow() {
    return detail::glow_on;
}

void forget_afterglow() {
    detail::forget_lit();
    detail::glows.clear();
}

// The drawings mark nothing for the afterglow or the picture meanwhile; the
// marks made before stay, for a picture of the screen as they left it.
void run_unseen(bool on) {
    using namespace detail;
    if (on == unseen) return;
    unseen = on;
    if (on) {
        held_marks = {lit_marks, dirty_rows};
        lit_marks = nullptr;
        dirty_rows = nullptr;
    } else {
        settle_held();
        lit_marks = held_marks.lit;
        dirty_rows = held_marks.dirty;
        whole = true;
    }
}

bool drawings_shown() {
    return !is_headless() && !detail::unseen;
}

void set_drawing_owner(int owner) {
    detail::owner_now = owner >= 0 && owner < 10 ? static_cast<std::uint8_t>(owner + 1) : 0;
}

int drawing_owner() {
    return detail::owner_now - 1;
}

void set_tint(bool on) {
    if (on != detail::tint_on) detail::whole = true;
    detail::tint_on = on;
}

bool tint() {
    return detail::tint_on;
}

std::uint32_t tint_colour(int owner) {
    return detail::TINTS[static_cast<unsigned>(owner) % 10];
}

} // namespace pc
