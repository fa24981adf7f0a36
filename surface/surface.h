// Internals shared by the files of the emulated PC (not part of its interface):
// the adapter table, the screens, the key queue and the backend hooks.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc.h"

namespace pc::detail {

// ---- Adapters --------------------------------------------------------------

struct AdapterInfo {
    int width, height;  // graphics screen in pixels
    int colours;        // 16 or 2
    int xasp, yasp;     // pixel width / height on a 4:3 monitor
    int driver, mode;   // numbers initgraph reports
    int cell_w, cell_h; // console cell on the graphics screen
    int text_w, text_h; // console cell in the 80x25 text mode
    const char* name;   // for messages
};
const AdapterInfo& adapter_info(Adapter a);
const AdapterInfo& current_adapter(); // the one configured (or chosen by initgraph)
void set_adapter(Adapter a);

// ---- Graphics screen -------------------------------------------------------

extern std::vector<std::uint8_t> screen; // palette indices, row-major, graphics mode only
extern bool graphics_on;                 // initgraph active
int max_colour();                        // 15 or 1
// Console glyph cell on the graphics screen: black cell, glyph in the highest colour.
void draw_cell(int col, int row, unsigned char ch);
// Moves the console window area of the graphics screen up by one cell row.
void scroll_cells();
// Clears the console window area of the graphics screen.
void clear_cells();

// ---- Console ---------------------------------------------------------------

constexpr int COLS = 80, ROWS = 25;
void console_reset(); // empty text screen, cursor home, line ended
void console_write(const char* s, std::size_t n, bool transcript);
void transcript_flush();
// Ends the transcript's last line when it holds text (the run is ending).
void transcript_end_line();
// Appends byte c as the transcript shows it: the line end, tab, backspace and
// printable ASCII as they are, every other byte as the UTF-8 of its glyph.
void append_shown(std::string& out, unsigned char c);
// The picture of the current screen: graphics pixels, or the text screen
// rendered with the adapter's text-mode font. Indices into `palette`.
struct Frame {
    int width = 0, height = 0;
    const std::uint8_t* pixels = nullptr;
    const std::uint8_t (*palette)[3] = nullptr; // RGB per index
    int colours = 0;
};
Frame current_frame();

// ---- Fonts (generated at build time from the console fonts) ---------------

extern const std::uint8_t font8[256][8];   // 8x8 cells
extern const std::uint8_t font14[256][14]; // 8x14 cells
extern const std::uint8_t font16[256][16]; // 8x16 cells

// ---- Keys --------------------------------------------------------------------

void push_key(int code);      // an ordinary key code
void push_extended(int scan); // 0, then the scan code
// Waits up to `timeout_ms` (-1: as long as input can come) until a decoded key
// code waits; false on time-out or when input has ended.
bool key_ready(int timeout_ms);
int take_key();            // the next code, -1 when none waits
int peek_key();            // the next code without taking it, -1 when none waits
void terminal_restore();   // async-signal-safe
void keyboard_start();     // headless: unbuffered terminal input, when stdin is one
void install_exit_hooks(); // atexit and signal handlers, once
void shutdown_at_exit();   // the part of shutdown that is safe while the process exits
// Ctrl-C, a kill and a hang-up: the signals that SignalsHeld holds.
sigset_t held_signal_set();

// ---- Saved states (the parts of pc::save_state) --------------------------------

SavedState save_graphics(); // the screen, its owners and the drawing settings
SavedState save_console();  // the text screen, cursor, typed rest and transcript line
SavedState save_random();   // the generator's state
// The screen and, when they are kept for it, its owners (owner_marks), packed
// as runs of equal values (a screen is mostly long runs) in bands of rows. A
// band that no drawing changed since the last save is shared with that one.
struct SavedScreen {
    using band = std::shared_ptr<const std::vector<std::uint8_t>>;
    std::vector<band> bands; // of BAND_ROWS rows each
    std::size_t pixels = 0, width = 0;
    bool owned = false;    // the owners were kept
    std::size_t bytes = 0; // what the bands packed for this one take, and its table of bands
};
SavedScreen save_screen(std::size_t width); // of the screen's rows
// Puts the screen back, and its owners when they are kept now; owners kept
// now that were not saved become no one's.
void restore_screen(const SavedScreen& s);

// ---- Backend ---------------------------------------------------------------

// The window (SDL2). window_start opens it, or gives the reason it could not.
bool window_start(Adapter a, std::string* why);
void window_stop();
bool window_open();
bool window_closed(); // a window was open and has been closed
// Keeps the window alive: handles events and presents the screen, at most at
// the display rate unless `force`. Does nothing without a window.
void pump(bool force = false);
bool running_unseen(); // see run_unseen: the backends look at the window less often
// Waits in the window (events pumped) until a key code arrives, up to `ms`
// (-1: forever); returns at once when the window is gone.
void window_wait(int ms);
// Waits `ms` milliseconds keeping the window responsive; returns at once
// without a window.
void idle_wait(long long ms);
void tone(unsigned hz); // the speaker, when the window has a sound device
void tone_off();
bool sound_device(); // a window is open with a sound device for the speaker

// ---- Presenter ---------------------------------------------------------------
// The picture a backend shows: the screen stretched to 4:3 with the afterglow of
// what was drawn and erased since the last picture, the status bar under it and,
// when the game gives lines for it, the inspector pane at its right. A backend
// calls compose_picture whenever it presents and uploads rows [first, last),
// or only the bands of rows within them that changed.

// Pixels that drawings lit since the last picture, by screen index, while a
// picture is composed with the afterglow on; null otherwise, which costs the
// drawing operations one test. Each pixel marked is listed once in
// lit_pixels, so that a picture looks at those alone and clears only them.
extern std::uint8_t* lit_marks;
extern std::size_t lit_count;
extern std::vector<std::uint32_t> lit_pixels;
// Who drew each pixel last, by screen index, while pictures are composed (1 +
// the owner, 0: no one); null otherwise. Kept across pictures: a tronk that
// stands still keeps its colour. Two more runs of owner_count bytes follow:
// the drawing by exclusive-or that changed the pixel last and has not been
// drawn again (TOGGLED: its 1 + owner times 16 plus its colour; 0: none), and
// the owner the pixel had before it (OWNED_BEFORE), which it has again once
// that drawing is drawn again (a beam across a tronk's box, a burst on it).
extern std::uint8_t* owner_marks;
extern std::size_t owner_count;
constexpr std::size_t TOGGLED = 1, OWNED_BEFORE = 2, OWNER_RUNS = 3; // runs of owner_marks
extern std::uint8_t owner_now; // 1 + the drawing owner, 0: no one
// Whether who drew each pixel is kept for the whole of the screen.
inline bool owners_whole() {
    return owner_marks != nullptr && owner_count == screen.size();
}
// Rows of the screen that drawings wrote since the last picture, a byte each,
// while pictures are composed of the graphics screen; null otherwise. A
// picture composes these rows (and those its afterglow touches) alone.
extern std::uint8_t* dirty_rows;
extern std::size_t dirty_count;
// Whether any of the marks above is kept (pc::drawing_recorded).
inline bool drawing_marked() {
    return lit_marks != nullptr || owner_marks != nullptr || dirty_rows != nullptr;
}
// Bands of BAND_ROWS rows of the graphics screen that drawings changed since
// it was last saved (save_screen), a byte each, from its first save on; null
// before. Every drawing on the screen or its owners marks them.
constexpr int BAND_ROWS = 8;
extern std::uint8_t* drawn_bands;
extern std::size_t drawn_band_count;
inline void mark_drawn(long long first, long long last) { // rows [first, last)
    if (!drawn_bands || last <= first) return;
    for (long long b = std::max(first, 0LL) / BAND_ROWS;
         b <= (last - 1) / BAND_ROWS && static_cast<std::size_t>(b) < drawn_band_count; ++b)
        drawn_bands[b] = 1;
}
inline void mark_row(long long y) {
    if (dirty_rows && y >= 0 && static_cast<std::size_t>(y) < dirty_count) dirty_rows[y] = 1;
    if (drawn_bands && y >= 0 && static_cast<std::size_t>(y / BAND_ROWS) < drawn_band_count)
        drawn_bands[y / BAND_ROWS] = 1;
}
inline void mark_rows(long long first, long long last) { // [first, last)
    mark_drawn(first, last);
    if (!dirty_rows) return;
    for (long long y = std::max(first, 0LL); y < last && static_cast<std::size_t>(y) < dirty_count;
         ++y)
        dirty_rows[y] = 1;
}
// Sixteen bytes as one value, for the screen's and the owners' rows.
using bytes16 = std::uint8_t __attribute__((vector_size(16)));
// Tronks' boxes put by exclusive-or while a battle runs unseen whose owners
// are written late (held.cpp): held_boxes of them. Whatever draws on a pixel
// of one settles it first, and whatever reads, saves or moves the owners
// settles them all; what replaces the owners drops them.
extern int held_boxes;
extern const std::uint8_t* held_pixels; // how many held boxes cover each pixel
extern std::size_t held_pixel_count;
void settle_held_at(std::size_t i);
inline void settle_pixel(std::size_t i) {
    if (held_boxes != 0 && i < held_pixel_count && held_pixels[i] != 0) settle_held_at(i);
}
void settle_held_in(long long left, long long top, long long right, long long bottom);
void settle_held();
void drop_held();
// Whether the owners of the box of sixteen by sixteen pixels just put by
// exclusive-or from (left, top) on a screen `stride` pixels wide (its pixels
// src, masked by mc) need not be written now: it is held, or it was held and
// is drawn again where it stood. When they must be, the held boxes it meets
// are settled first.
bool hold_box(int left, int top, std::size_t stride, const std::uint8_t* src, std::uint8_t mc);
inline void mark_owner(std::size_t i) {
    if (!owner_marks || i >= owner_count) return;
    settle_pixel(i);
    owner_marks[i] = owner_now;
    owner_marks[TOGGLED * owner_count + i] = 0;
}
// A cleared screen begins a new picture: what was drawn on the old one before
// anyone saw it (a title skipped at once) is no afterglow.
inline void forget_lit() {
    if (!lit_marks) return;
    for (std::uint32_t i : lit_pixels)
        lit_marks[i] = 0;
    lit_pixels.clear();
}
inline void mark_owners(std::size_t first, std::size_t n) {
    if (!owner_marks || first >= owner_count) return;
    n = std::min(n, owner_count - first);
    for (std::size_t i = first; held_boxes != 0 && i < first + n; ++i)
        settle_pixel(i);
    std::fill_n(owner_marks + first, n, owner_now);
    std::fill_n(owner_marks + TOGGLED * owner_count + first, n, std::uint8_t{0});
}
inline void mark_glow(std::size_t i, std::uint8_t v) {
    if (lit_marks && v && i < lit_count) {
        if (lit_marks[i] == 0) lit_pixels.push_back(static_cast<std::uint32_t>(i));
        lit_marks[i] = v;
    }
}
inline void mark_lit(std::size_t i, std::uint8_t v) {
    mark_glow(i, v);
    mark_owner(i);
}
// OWNED_BEFORE holds the owner before the drawing that changed a pixel last,
// or, when that one was drawn over another drawing by a tronk that waits to
// be drawn again, that drawing (its TOGGLED), whose owner is its high half.
constexpr std::uint8_t FIRST_TOGGLE = 16; // a drawing by a tronk; below: an owner
inline std::uint8_t owner_before(std::uint8_t before) {
    return before >= FIRST_TOGGLE ? static_cast<std::uint8_t>(before >> 4) : before;
}
// The drawing that waits to be drawn again once the last one is: the tronk's
// drawing under it, if any (OWNED_BEFORE then holds it), else none.
inline std::uint8_t toggled_under(std::uint8_t before) {
    return before >= FIRST_TOGGLE ? before : 0;
}
// Who owns a pixel (its runs `own`, owner_count apart) once `drawn` was put
// on it by exclusive-or, leaving it v: the drawer, or when this undoes the
// drawing that changed it last and it is lit, the owner before that one (a
// pixel left dark keeps the drawer, whose colour its afterglow takes). A
// tronk's drawing under the one undone waits to be drawn again as before (a
// beam or a bump drawn and drawn again across a box), with no owner known
// under it. When it undoes the drawing under the last one (a shell's mark
// lifted from under a tronk's box drawn over it), the pixel stays the last
// drawing's.
inline void own_xor(std::uint8_t* own, std::uint8_t v, std::uint8_t drawn) {
    if (drawn == 0) return;
    const auto toggle = static_cast<std::uint8_t>(owner_now << 4 | drawn);
    std::uint8_t &owner = own[0], &toggled = own[TOGGLED * owner_count],
                 &before = own[OWNED_BEFORE * owner_count];
    if (toggled == toggle) {
        owner = v != 0 ? owner_before(before) : owner_now;
        toggled = toggled_under(before);
        before = 0;
    } else if (before == toggle && toggle >= FIRST_TOGGLE && toggled != 0) {
        before = 0; // who owned it under both is not known
    } else {
        before = toggled >= FIRST_TOGGLE ? toggled : owner;
        owner = owner_now;
        toggled = toggle;
    }
}
// Pixel i is now v after `drawn` was put on it by exclusive-or.
inline void mark_xor(std::size_t i, std::uint8_t v, std::uint8_t drawn) {
    mark_glow(i, v);
    if (!owner_marks || i >= owner_count) return;
    settle_pixel(i);
    own_xor(owner_marks + i, v, drawn);
}

constexpr int STATUS_BAR_HEIGHT = 20; // pixels of the bar under the screen

struct RowBand {
    int first, last; // rows [first, last) of a picture
};
struct Picture {
    int width = 0, height = 0;          // the whole picture, square pixels
    int screen_w = 0, screen_h = 0;     // the screen's part, at the top left
    const std::uint32_t* rgb = nullptr; // 0xFFRRGGBB, row-major, width per row
    int first = 0, last = 0;            // the rows that changed since the last picture lie here
    const RowBand* bands = nullptr;     // and are these, in order (valid until the next picture)
    int band_count = 0;
    bool fading = false; // an afterglow still fades: compose again soon
};
// The picture at `now_ms`, any steady clock in milliseconds (a glow's age is
// measured in it, so a test may pass made-up times).
Picture compose_picture(std::uint32_t now_ms);
void presenter_reset(); // the next picture is composed whole (a window was exposed)
void stop_presenting(); // no picture will be asked for: the drawings stop marking

} // namespace pc::detail
