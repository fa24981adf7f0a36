// The emulated PC the game runs on: an indexed-colour screen with the classic
// graphics operations, an 80x25 text console, keyboard, speaker, clock, random
// numbers and text-mode files. Two interchangeable backends sit behind it: a
// window (SDL2) and a headless one that lives in memory and reads keys from
// standard input. The game calls only what is declared here.
//
// The window's event loop runs only inside these calls: initgraph,
// restorecrtmode, clearviewport, outtextxy, putimage, printf, cprintf, scanf,
// clrscr, perror, kbhit, getch, wait_for_key, pace_pass and sleep. Closing the
// window ends the program there (through exit, with code 0) unless
// set_close_means_abort is on; every other call returns without looking at
// the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

// ---- Start-up and backends -------------------------------------------------

enum class Adapter { vga, ega, cga, herc };
// The adapter that "vga", "ega", "cga" or "herc" names; false for any other name.
bool adapter_from_name(std::string_view name, Adapter* adapter);

struct Config {
    Adapter adapter = Adapter::vga; // emulated display
    bool headless = false;          // no window, keys from standard input
    int speed = -1;        // passes per second; -1: backend default (window 10, headless 0)
    bool afterglow = true; // the window shows what was drawn and erased between frames
    bool tint = true;      // the window shows each tronk's drawings in its own colour
};

// Opens the backend. A window that cannot be opened (no display) falls back to
// headless and says so once on standard error. Safe to call once.
void start(const Config& cfg);
// Closes the window, restores the terminal. Also run at exit and on signals.
void shutdown();
bool is_headless();

// While true, closing the window delivers the abort key (0, then 68) instead
// of ending the program at once.
void set_close_means_abort(bool on);

// Pacing of battle passes: at most `speed` passes per second (0: unpaced).
void set_speed(int passes_per_second);
int get_speed();
// Called once per pass by the battle's driver; waits as long as the speed asks
// and keeps the window responsive.
void pace_pass();
// The same by parts, for a driver that waits between its own calls: a pass
// has come to its pacing point (up to `late_ms` after it was due counts as
// in time, for a driver that looks only once a frame), how long it must
// still wait, and it goes on.
void pace_point(int late_ms);
int pace_left_ms();
void pace_done();

// ---- What the window shows beside the screen ---------------------------------

// The status bar's fields and the inspector pane's lines. The window draws them
// under and beside the emulated screen, never on it: the screen, screenshots
// and headless runs do not have them. Asked for as each picture is composed.
struct Overlay {
    std::vector<std::string> status; // fields of the bar under the screen
    std::vector<std::string> pane;   // lines of the pane at its right; none: no pane
    bool hold = false;               // the game stands still: the afterglow neither fades nor goes
};
using OverlaySource = void (*)(Overlay& out);
void set_overlay_source(OverlaySource source); // null: an empty bar, no pane
// The afterglow of the window's picture (phosphor): on unless Config says otherwise.
void set_afterglow(bool on);
bool afterglow();
// What was drawn and erased since the last picture glows not, nor does what
// glowed before: it built the screen (images captured and wiped), or the
// screen is of another moment; it was no event to see.
void forget_afterglow();
// Whether anything keeps how the screen came to be (the afterglow's lit
// pixels, who drew each pixel, the rows a picture must compose again). When
// nothing does, drawings that leave the same pixels are alike in every way.
bool drawing_recorded();
// While on, the game runs unseen and unheard: the window shows the picture
// it showed (and takes its events less often), what is drawn is marked
// neither for the afterglow nor for the next picture, which is composed
// afresh, and no new tone sounds; who drew each pixel is still kept, for the
// tints. A battle fought on to a pass that is shown only once there goes at
// headless speed.
void run_unseen(bool on);
// Whether a picture is made of what is drawn now: a window is open and the
// drawings are not unseen. When not, only the screen's pixels count.
bool drawings_shown();
// Tints: what is drawn from now on belongs to `owner` (0..9, -1: to no one),
// and the window shows what an owner's drawings lit in that owner's colour,
// from a palette that colour-blind eyes tell apart. The screen, screenshots
// and headless runs keep the true pixels. On unless Config says otherwise.
void set_drawing_owner(int owner);
int drawing_owner();
void set_tint(bool on);
bool tint();
// The colour the window gives owner 0..9, 0xRRGGBB.
std::uint32_t tint_colour(int owner);

// Writes the current screen (text or graphics) as a PNG of its true pixels and
// palette colours. Returns false, with errno-style text in `why`, on failure.
bool save_png(const char* path, std::string* why = nullptr);

// ---- Graphics --------------------------------------------------------------

constexpr int DETECT = 0;
constexpr int CGA = 1, EGA = 3, VGA = 9, HERCMONO = 7; // driver numbers
constexpr int grOk = 0, grNotDetected = -2, grInvalidDriver = -4;
constexpr int CGA_driver = 1, EGAVGA_driver = 2, Herc_driver = 3; // built-in drivers
constexpr int COPY_PUT = 0, XOR_PUT = 1;
constexpr int SOLID_LINE = 0;
constexpr int NORM_WIDTH = 1, THICK_WIDTH = 3;
constexpr int DEFAULT_FONT = 0, HORIZ_DIR = 0;

int registerbgidriver(int driver); // >= 0 on success
void initgraph(int* graphdriver, int* graphmode, const char* path);
int graphresult(); // result of the last initgraph, then grOk
const char* grapherrormsg(int code);
void restorecrtmode(); // back to the 80x25 text screen
bool in_graphics();

int getmaxx();
int getmaxy();
int getmaxcolor();                         // 15, or 1 on the two-colour adapters
void getaspectratio(int* xasp, int* yasp); // xasp / yasp = pixel width / height

void setcolor(int c);
int getcolor();
void setwritemode(int mode); // COPY_PUT or XOR_PUT, for lines
int getwritemode();
void setlinestyle(int style, unsigned pattern, int thickness);
void settextstyle(int font, int direction, int size); // size 1..10

void putpixel(int x, int y, int c);
int getpixel(int x, int y);                // 0 off the screen
void line(int x1, int y1, int x2, int y2); // end points inclusive
void rectangle(int left, int top, int right, int bottom);
void moveto(int x, int y);
void moverel(int dx, int dy);
void lineto(int x, int y);
int getx();
int gety();
void circle(int x, int y, int radius);
void arc(int x, int y, int stangle, int endangle, int radius);
void floodfill(int x, int y, int border);           // fills with the highest colour
void bar(int left, int top, int right, int bottom); // solid, highest colour
void clearviewport();
void outtextxy(int x, int y, const char* text);
int textwidth(const char* text);
int textheight(const char* text);

// Saved rectangles. `imagesize` gives the bytes a caller allocates; two
// captures of equal pixels are byte-equal. A buffer too small is refused.
std::size_t imagesize(int left, int top, int right, int bottom);
void getimage(int left, int top, int right, int bottom, std::span<std::uint8_t> buf);
void putimage(int left, int top, std::span<const std::uint8_t> buf, int op);
// True when both buffers begin with images of the same extent and pixels;
// bytes after an image are no part of it.
bool same_image(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// putimage of img in XOR_PUT at (left, top), then whether getimage of the
// rectangle into `back` gives img again: true when every pixel under it was
// black. Where nothing marks the drawings and the rectangle is img's own, one
// pass over the pixels does it all, and `back` is left alone.
bool xor_put_matches(int left, int top, int right, int bottom, std::span<const std::uint8_t> img,
                     std::span<std::uint8_t> back);

// ---- Text console ----------------------------------------------------------

int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Only "%f": reads one line at the cursor (echo, backspace) and converts its
// longest numeric prefix. Returns 1 on a number, 0 when the text does not
// begin one (the rest of that line is discarded), -1 at end of input. It
// waits for the keys of the line; scan_number is the same read without a wait.
int scanf(const char* fmt, float* value);
// scanf's read by steps: it takes the keys that wait into the line under
// edit and returns SCAN_TYPING while the line is open and more keys can come
// (call again once a key waits; the line and its echo stand meanwhile), else
// what scanf returns.
constexpr int SCAN_TYPING = -2;
int scan_number(float* value);
// The line that the last read of a number took, as edited and without its
// line end; false when that read took no new line (it took what an earlier
// line left, or input ended).
bool last_scanned_line(std::string* line);
// `bytes` as the transcript writes them: each byte the console does not act
// on as the UTF-8 of its glyph, so that no text can drive a terminal.
std::string shown_text(std::string_view bytes);
void clrscr();
void gotoxy(int col, int row); // 1-based; outside 80x25 ignored
int wherex();
int wherey();
int text_cell_width();  // pixels of one console cell on the
int text_cell_height(); // graphics screen of this adapter

// ---- Keyboard --------------------------------------------------------------

int kbhit(); // non-zero while a key code waits
int getch(); // waits; extended key: 0 then scan code;
             // -1 once input has ended (headless)
// The driver's wait for a key: returns once a key code waits or input has
// ended, or after `timeout_ms` (-1: no limit), keeping the window alive.
// Without a window a wait with a limit only looks, as the pauses there do not wait.
void wait_for_key(int timeout_ms);
// False once no key can come any more (headless input has ended and nothing
// waits): a wait for one is then over at once.
bool keys_can_come();
// While on, the keys waiting and those that come are set aside: a battle
// fought on unseen (to a pass sought, or ahead of the one shown) reads none
// of them, and what it feeds itself is gone when they are back, in order.
void hold_keys(bool on);
bool keys_held();
constexpr int KEY_F1 = 59, KEY_F2 = 60, KEY_F3 = 61, KEY_F4 = 62, KEY_F5 = 63, KEY_F6 = 64,
              KEY_F7 = 65, KEY_F8 = 66, KEY_F9 = 67, KEY_F10 = 68, KEY_F11 = 133, KEY_F12 = 134;
constexpr int KEY_UP = 72, KEY_LEFT = 75, KEY_RIGHT = 77, KEY_DOWN = 80;
constexpr int KEY_HOME = 71, KEY_PGUP = 73, KEY_END = 79, KEY_PGDN = 81;

// ---- Speaker, clock, random numbers ----------------------------------------

void sound(unsigned hz); // 18 Hz or less leaves the speaker as it is
void nosound();
bool sound_device();          // the speaker is heard: a window (or the page) with a sound device
void sleep(unsigned seconds); // headless: returns at once
std::int32_t time(std::int32_t* t = nullptr); // calendar seconds
void srand(unsigned seed);
int rand();                 // 0..32767, 32-bit LCG 22695477 n + 1
void rand_skip(unsigned n); // the sequence goes on as after n calls of rand()

// ---- Runtime ---------------------------------------------------------------

const char* getenv(const char* name);
// Splits a path: drive (always empty here), directory, name cut to 8
// characters, extension with its dot cut to 4. Buffers of the given sizes.
void fnsplit(const char* path, char* drive, char* dir, char* name, char* ext);
constexpr std::size_t MAXDRIVE = 3, MAXDIR = 4096, MAXFILE = 9, MAXEXT = 5;
void perror(const char* s);
[[noreturn]] void exit(int code); // restores the screen and terminal first

// ---- Files -----------------------------------------------------------------

// Open flags. Text mode translates: a line feed is written as CR LF; reading
// drops CR and stops at Ctrl-Z. Binary leaves bytes as they are.
enum class Open : unsigned {
    read_only = 0x0,
    write_only = 0x1,
    read_write = 0x2,
    create = 0x40,
    exclusive = 0x80, // with create: fail when the name exists, and never follow a link there
    truncate = 0x200,
    text = 0x4000,
    binary = 0x8000,
    append = 0x400,     // every write goes to the end, in one piece beside other writers
    nonblock = 0x10000, // opening a pipe or a device never waits for a peer
};
constexpr Open operator|(Open a, Open b) {
    return static_cast<Open>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
int open(const char* path, Open flags, int mode = 0644); // -1 on failure, errno set
long read(int fd, void* buf, std::size_t n);
long write(int fd, const void* buf, std::size_t n);
// Appends `text` to the file `path` (created when missing) with one write, so
// that it never mixes with what other writers append; a text that cannot be
// written whole (a full disk, a size limit) is cut back off, so the file ends
// where it ended before. 0, or -1 with errno set.
int append_whole(const char* path, const std::string& text);
long lseek(int fd, long offset, int whence);
long filelength(int fd);
int close(int fd);
int fsync(int fd);
int rename(const char* from, const char* to);
int remove(const char* path);

// What a name holds, through symbolic links.
struct FileInfo {
    bool regular = false; // a plain file
    bool folder = false;
    bool writable = false; // the user may write it, and its mode lets someone write it
    unsigned mode = 0;     // permission bits
    unsigned owner = 0, group = 0;
};
int file_info(const char* path, FileInfo& info); // -1 on failure, errno set
int file_info(int fd, FileInfo& info);           // the same for an open file
// The name a chain of symbolic links ends at (a relative link read from its
// own folder) into `target`; `path` itself when it is no link. -1 with errno
// EACCES, and `target` the link refused, when a link of the chain stands in a
// folder that anyone may write and that has the sticky bit, and neither the
// user nor the folder's owner owns it: the kernel's own rule for such folders.
int link_target(const std::string& path, std::string& target);
// Whether `b` is a plain file (never followed as a link) with the bytes of `a`.
bool same_bytes(const char* a, const char* b);
// Gives the file open on `fd` the mode of `info`, and its owner where allowed.
int copy_mode(int fd, const FileInfo& info);
// Keeps the bytes of `from` under the new name `to` (a second link, or a
// copy); an existing `to` is never replaced (-1, errno EEXIST).
int keep_copy(const char* from, const char* to);
// Flushes the folder that holds `path`, so a rename there outlives a power cut.
int sync_folder(const char* path);

// An exclusive lock on the lock file `path` (created when missing), waited
// for at most `wait_ms`: the descriptor that holds it, or -1 with errno set
// (EWOULDBLOCK: another process kept it). The kernel frees it when the process
// ends. unlock removes the lock file and frees the lock.
int lock(const char* path, int wait_ms);
void unlock(int fd, const char* path);

// Holds back Ctrl-C, a kill and a hang-up for its lifetime, so that a file
// update is finished before the game ends; nested holds are fine.
void hold_signals();
void release_signals();
struct SignalsHeld {
    SignalsHeld() { hold_signals(); }
    ~SignalsHeld() { release_signals(); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// ---- Processes -------------------------------------------------------------

// Runs fn(arg) on a thread of its own with a stack of `bytes` and waits for
// it. Meanwhile Ctrl-C, a kill and a hang-up reach that thread alone, so that
// SignalsHeld there holds them for the whole process. False when no such
// thread could be had (fn has not run).
bool run_on_stack(std::size_t bytes, void (*fn)(void*), void* arg);

// A child process that works for this one and sends it bytes through a pipe.
struct Worker {
    int pid = -1;
    int fd = -1; // the parent's reading end: for read, wait_for_input and close
};
// Starts `count` workers. Worker w runs body(w, fd), fd being the writing end
// of its pipe (for write), and then ends at once with the status body
// returned: no exit handlers, and none of the parent's buffered output goes
// out twice. A worker holds no other worker's pipe, so each pipe ends when
// its worker does. Fewer workers when the system refuses more.
std::vector<Worker> start_workers(unsigned count,
                                  const std::function<int(unsigned w, int fd)>& body);
// A count that the parent and the workers it starts afterwards share: each
// take() gives the next number, 0, 1, 2, ..., to exactly one of them, so
// work is handed out as each becomes free. shared() is false when the system
// gave no shared memory; take() then counts for this process only.
class SharedCount {
  public:
    SharedCount();
    ~SharedCount();
    SharedCount(const SharedCount&) = delete;
    SharedCount& operator=(const SharedCount&) = delete;
    bool shared() const { return shared_; }
    std::size_t take();

  private:
    void* at_ = nullptr;
    bool shared_ = false;
    std::size_t own_ = 0;
};
// Waits until one of `fds` has bytes to read or its writer has gone (a
// negative entry is left out): the indices of those; none when a signal cut
// the wait short.
std::vector<std::size_t> wait_for_input(std::span<const int> fds);
// In a worker: whether the parent has asked its workers to stop (or has gone).
bool stop_asked();
// In the parent: asks every worker to stop; end_workers also frees what the
// workers shared, once they have all ended.
void stop_workers();
void end_workers();
// Holds back Ctrl-C, a kill and a hang-up in this thread and gives a
// descriptor that becomes readable when one comes (for wait_for_input);
// interrupt_signal reads which it was. release_interrupts lets them through again.
int interrupt_fd();
int interrupt_signal(int fd);
void release_interrupts(int fd);
// Waits for the worker to end: its exit status, or -1 when it was killed or
// is no worker of ours.
int wait_worker(const Worker& w);
// True when standard error is a terminal, where a line may be redrawn in place.
bool stderr_is_terminal();

// While held, what the console writes goes to no transcript (passes fought
// again unseen); the screen still shows it, and the transcript's open line
// is kept as if it had been written.
void hold_transcript(bool on);

// ---- Saved states ------------------------------------------------------------

// What the PC holds of a battle under way, kept to go back to: the screen's
// pixels and who drew them, the drawing settings, the console's characters
// and cursor, the typed text not yet read, the transcript's open line and the
// random numbers. Keys waiting, the window, its afterglow and the speaker are
// not part of it.
struct SavedState {
    std::function<void()> restore; // puts it all back as it was
    std::size_t bytes = 0;         // memory it takes
};
SavedState save_state();

// ---- Test support (headless) ----------------------------------------------

// Key and line input as if typed on standard input; consumed before stdin.
void feed_input(const std::string& bytes);
// Stop reading the real standard input (tests): input ends after what was fed.
void detach_stdin();
// Keep the console transcript in memory instead of writing it to standard
// output; take_transcript returns and clears what was kept.
void capture_transcript(bool on);
std::string take_transcript();
// The screen as palette indices, row-major, (getmaxx()+1) x (getmaxy()+1) in
// graphics mode; nullptr in text mode.
const std::uint8_t* screen_pixels();

} // namespace pc
