// The 80x25 text console: the character screen with its cursor, formatted
// output, line input, and the transcript of everything written on standard
// output. While graphics are on, each character is also drawn in its cell of
// the graphics screen (cell = screen size / 80x25: VGA 8x19, EGA 8x14,
// CGA 8x8, Hercules 9x13), white on an opaque black cell.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "surface.h"

namespace pc {
namespace detail {
namespace {

std::array<std::array<unsigned char, COLS>, ROWS> cells; // characters on the text screen
int cur_col = 0, cur_row = 0;                            // cursor, 0-based
bool cells_ready = false;                                // cells hold spaces

bool capturing = false;  // transcript kept in memory (tests)
std::string captured;    // transcript kept so far
bool line_open = false;  // the transcript's current line holds text
bool held = false;       // the console writes no transcript for now
std::string out_pending; // transcript not yet written to standard output
bool out_closed = false; // standard output's reader has gone: the transcript stops

void init_cells() {
    if (cells_ready) return;
    for (auto& r : cells)
        r.fill(' ');
    cells_ready = true;
}

void transcript_put(char c) {
    if (c == '\r' || c == '\a') return; // cursor motion and the bell leave no text
    if (!held) append_shown(capturing ? captured : out_pending, static_cast<unsigned char>(c));
    line_open = c != '\n';
}

void end_line() {
    if (line_open) transcript_put('\n');
}

void scroll() {
    for (int r = 1; r < ROWS; ++r)
        cells[r - 1] = cells[r];
    cells[ROWS - 1].fill(' ');
    scroll_cells();
}

void next_row() {
    if (++cur_row == ROWS) {
        cur_row = ROWS - 1;
        scroll();
    }
}

void put_char(unsigned char c) {
    cells[cur_row][cur_col] = c;
    draw_cell(cur_col, cur_row, c);
    if (++cur_col == COLS) {
        cur_col = 0;
        next_row();
    }
}

void screen_put(unsigned char c) {
    switch (c) {
    case '\n':
        cur_col = 0;
        next_row();
        break;
    case '\r': cur_col = 0; break;
    case '\b':
        if (cur_col > 0) --cur_col;
        break;
    case '\a': break;
    case '\t':
        do
            put_char(' ');
        while (cur_col % 8 != 0);
        break;
    default: put_char(c);
    }
}

// Removes the character before the cursor (line input's backspace).
void erase_back() {
    if (cur_col > 0) {
        --cur_col;
    } else if (cur_row > 0) {
        --cur_row;
        cur_col = COLS - 1;
    }
    cells[cur_row][cur_col] = ' ';
    draw_cell(cur_col, cur_row, ' ');
}

// ---- Frames ------------------------------------------------------------------

constexpr std::uint8_t ega_palette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF}};
constexpr std::uint8_t mono_palette[2][3] = {{0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}};

std::vector<std::uint8_t> text_frame; // the text screen rendered for a frame

// Glyph row `r` of a text-mode cell of height h.
std::uint8_t text_row(unsigned char ch, int r, int h) {
    if (h >= 16) return font16[ch][r];
    if (h >= 14) return font14[ch][r];
    return font8[ch][r];
}

// The text screen in the adapter's text mode: light grey on 16 colours,
// white on the two-colour adapters. Nine-pixel cells repeat the eighth
// column for the line-drawing characters, as the PC does.
void render_text(const AdapterInfo& ad) {
    int w = ad.text_w, h = ad.text_h, fg = ad.colours == 16 ? 7 : 1;
    text_frame.assign(static_cast<std::size_t>(COLS * w) * static_cast<std::size_t>(ROWS * h), 0);
    for (int row = 0; row < ROWS; ++row)
        for (int col = 0; col < COLS; ++col) {
            unsigned char ch = cells[row][col];
            for (int r = 0; r < h; ++r) {
                unsigned bits = text_row(ch, r, h);
                if (w == 9 && ch >= 0xC0 && ch <= 0xDF)
                    bits = (bits << 1) | (bits & 1);
                else
                    bits <<= (w - 8);
                for (int c = 0; c < w; ++c)
                    if (bits & (1u << (w - 1 - c)))
                        text_frame[static_cast<std::size_t>((row * h + r) * COLS * w + col * w +
                                                            c)] = static_cast<std::uint8_t>(fg);
            }
        }
}

// Every cell blank and the cursor home.
void blank_cells() {
    init_cells();
    for (auto& r : cells)
        r.fill(' ');
    cur_col = cur_row = 0;
}

} // namespace

void console_reset() {
    blank_cells();
    end_line();
    transcript_flush();
}

void console_write(const char* s, std::size_t n, bool transcript) {
    init_cells();
    for (std::size_t i = 0; i < n; ++i) {
        screen_put(static_cast<unsigned char>(s[i]));
        if (transcript) transcript_put(s[i]);
    }
    if (transcript) transcript_flush();
}

// Standard output is flushed with every write, so the transcript keeps its
// place among messages on standard error. Once its reader has gone (a closed
// pipe) the transcript is dropped; the battle and its scores go on.
void transcript_flush() {
    if (out_pending.empty()) return;
    if (!out_closed) {
        bool failed =
            std::fwrite(out_pending.data(), 1, out_pending.size(), stdout) != out_pending.size() ||
            std::fflush(stdout) != 0;
        if (failed && errno == EPIPE) out_closed = true;
        std::clearerr(stdout);
    }
    out_pending.clear();
}

void transcript_end_line() {
    end_line();
    transcript_flush();
}

Frame current_frame() {
    const AdapterInfo& ad = current_adapter();
    Frame f;
    f.colours = ad.colours;
    f.palette = ad.colours == 16 ? ega_palette : mono_palette;
    if (graphics_on) {
        f.width = ad.width;
        f.height = ad.height;
        f.pixels = screen.data();
    } else {
        init_cells();
        render_text(ad);
        f.width = COLS * ad.text_w;
        f.height = ROWS * ad.text_h;
        f.pixels = text_frame.data();
    }
    return f;
}

} // namespace detail

using namespace detail;

namespace {

int vwrite(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return n;
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    console_write(text.data(), static_cast<std::size_t>(n), true);
    pump();
    return n;
}

// Length of the decimal number at the start of s: [sign] digits [. digits]
// [e [sign] digits], with at least one digit; 0 when s does not begin one.
std::size_t number_prefix(const char* s) {
    std::size_t i = 0, digits = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        ++digits;
    if (s[i] == '.')
        for (++i; std::isdigit(static_cast<unsigned char>(s[i])); ++i)
            ++digits;
    if (digits == 0) return 0;
    if (s[i] == 'e' || s[i] == 'E') {
        std::size_t j = i + 1;
        if (s[j] == '+' || s[j] == '-') ++j;
        if (std::isdigit(static_cast<unsigned char>(s[j]))) {
            while (std::isdigit(static_cast<unsigned char>(s[j])))
                ++j;
            i = j;
        }
    }
    return i;
}

// Keys one input line takes at most. Every key read counts, a backspace, an
// ignored control key or an extended key too, so no stream of keys can keep
// a line open for ever.
constexpr std::size_t LINE_KEYS = 127;

std::string typed_rest;   // what the last typed line holds after its number, unread
bool scanned_new = false; // the last scanf read a new line
std::string scanned;      // and this was that line

// A line being typed at the cursor, kept from one look at the keys to the
// next. With `live`, the echo also goes to the transcript as it is typed (a
// terminal shows the editing).
struct line_edit {
    bool open = false;
    std::string line;
    std::size_t keys_read = 0;
    bool live = false;
};
line_edit editing;

enum class edited { typing, done, ended };

// One key of the line: Enter ends it (with the line feed that may follow),
// backspace takes back a character, printable characters are echoed, and
// anything else is read and dropped. True at the line's end.
bool edit_key(line_edit& ed, int k) {
    if (k == 13 || k == 10) {
        if (k == 13 && key_ready(0) && peek_key() == 10) take_key();
        return true;
    }
    if (k == 0) {
        if (key_ready(0)) take_key(); // the scan code of an extended key
    } else if (k == 8) {
        if (!ed.line.empty()) {
            ed.line.pop_back();
            erase_back();
            if (ed.live) out_pending += "\b \b";
            transcript_flush();
        }
    } else if (k >= 32 && k != 127) {
        ed.line += static_cast<char>(k);
        char c = static_cast<char>(k);
        console_write(&c, 1, ed.live);
    }
    pump();
    return false;
}

// Takes the keys that wait into the line with echo and backspace: done at
// its end, ended when input ended before anything was typed, typing while
// the line is open and more keys can come.
edited edit_line(line_edit& ed) {
    for (; ed.keys_read < LINE_KEYS; ++ed.keys_read) {
        if (!key_ready(0) || peek_key() < 0) {
            if (keys_can_come()) return edited::typing;
            return ed.line.empty() ? edited::ended : edited::done;
        }
        if (edit_key(ed, take_key())) return edited::done;
    }
    return edited::done;
}

// The line typed, into typed_rest. It goes to the transcript whole once it
// is finished, or as it was typed when standard output is a terminal.
void finish_typed_line(std::string line, bool live) {
    console_write("\n", 1, false);
    line += '\n';
    for (char c : live ? std::string("\n") : line)
        transcript_put(c);
    transcript_flush();
    pump(true);
    typed_rest = line;
    scanned_new = true;
    scanned = line.substr(0, line.size() - 1);
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The float at the front of typed_rest, after blanks; the number is taken
// from typed_rest. False when the text there does not begin one.
bool take_number(float* value) {
    std::size_t at = 0;
    while (at < typed_rest.size() && blank(typed_rest[at]))
        ++at;
    std::size_t len = number_prefix(typed_rest.c_str() + at);
    if (len == 0) return false;
    double v = std::strtod(typed_rest.substr(at, len).c_str(), nullptr);
    if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return false; // beyond a float: no number
    typed_rest.erase(0, at + len);
    if (value) *value = static_cast<float>(v);
    return true;
}

// The number at the front of what the typed line has left; that line is
// dropped when the text there does not begin one, as it would block every
// later read.
int take_scanned(float* value) {
    if (take_number(value)) return 1;
    typed_rest.clear();
    return 0;
}

} // namespace

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vwrite(fmt, ap);
    va_end(ap);
    return n;
}

int cprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vwrite(fmt, ap);
    va_end(ap);
    return n;
}

// One number, as the "%f" conversion reads it: text after the number stays
// for the next read. Only the blank rest of a line lets a read go on to a new
// line, so one read takes at most one new line however input arrives.
int scan_number(float* value) {
    if (!editing.open) {
        scanned_new = false;
        if (!std::all_of(typed_rest.begin(), typed_rest.end(), blank)) return take_scanned(value);
        editing = {true, {}, 0, !capturing && ::isatty(STDOUT_FILENO)};
    }
    const edited e = edit_line(editing);
    if (e == edited::typing) return SCAN_TYPING;
    line_edit ed = std::exchange(editing, line_edit{});
    if (e == edited::ended) return -1;
    finish_typed_line(std::move(ed.line), ed.live);
    return take_scanned(value);
}

int scanf(const char*, float* value) {
    int r = scan_number(value);
    for (; r == SCAN_TYPING; r = scan_number(value))
        wait_for_key(-1);
    return r;
}

bool last_scanned_line(std::string* line) {
    if (scanned_new && line) *line = scanned;
    return scanned_new;
}

void clrscr() {
    blank_cells();
    clear_cells();
    end_line();
    transcript_flush();
    pump();
}

void gotoxy(int col, int row) {
    if (col < 1 || col > COLS || row < 1 || row > ROWS) return;
    cur_col = col - 1;
    cur_row = row - 1;
    end_line();
    transcript_flush();
}

int wherex() {
    return cur_col + 1;
}
int wherey() {
    return cur_row + 1;
}
int text_cell_width() {
    return current_adapter().cell_w;
}
int text_cell_height() {
    return current_adapter().cell_h;
}

void capture_transcript(bool on) {
    transcript_flush();
    capturing = on;
}

void hold_transcript(bool on) {
    held = on;
}

std::string take_transcript() {
    return std::exchange(captured, std::string());
}

namespace detail {

// The text screen, its cursor, the line being typed, what the last typed
// line left unread and whether the transcript's line is open; what was
// already written stays.
SavedState save_console() {
    struct console_state {
        std::array<std::array<unsigned char, COLS>, ROWS> cells;
        int col, row;
        bool ready, open;
        line_edit typing;
        std::string rest;
        bool scanned_new;
        std::string scanned;
    };
    console_state c{cells,   cur_col,    cur_row,     cells_ready, line_open,
                    editing, typed_rest, scanned_new, scanned};
    SavedState s;
    s.bytes = sizeof c + c.typing.line.size() + c.rest.size() + c.scanned.size();
    s.restore = [c] {
        std::tie(cells, cur_col, cur_row, cells_ready, line_open, editing) =
            std::tie(c.cells, c.col, c.row, c.ready, c.open, c.typing);
        std::tie(typed_rest, scanned_new, scanned) = std::tie(c.rest, c.scanned_new, c.scanned);
    };
    return s;
}

} // namespace detail

} // namespace pc
