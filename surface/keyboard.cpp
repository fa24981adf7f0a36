// The keyboard: a queue of getch codes filled by the window's events or, in
// headless mode, by the bytes of standard input. Headless decoding: a byte is
// a key code; 0 and the next byte are an extended key; the escape sequences
// that terminals send for F1..F10, the arrows and the editing keys become
// their extended keys. A terminal on standard input is switched to unbuffered
// input and restored on every way out.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <utility>

#include "surface.h"

namespace pc {
namespace detail {
namespace {

std::deque<int> keys;        // decoded key codes, oldest first
std::string fed;             // bytes given by feed_input, read before stdin
std::string raw;             // bytes from standard input not yet decoded
bool stdin_attached = true;  // standard input is read for keys
bool stdin_eof = false;      // standard input has ended
bool stdin_is_tty = false;   // found when the terminal was set up
bool keyboard_ready = false; // terminal set-up done

struct held_keys {
    bool on = false;
    std::deque<int> keys; // those set aside by hold_keys, and those that came since
    std::string fed;
};
held_keys held;

volatile std::sig_atomic_t tty_raw = 0; // the terminal is in unbuffered mode
termios saved_tty;                      // its settings before

struct Sequence {
    std::string_view bytes;
    int scan;
};

// What terminals (xterm, VT220, the Linux console) send for the extended keys.
constexpr std::array<Sequence, 40> sequences{{
    {"\x1bOP", 59},   {"\x1bOQ", 60},   {"\x1bOR", 61},   {"\x1bOS", 62},    {"\x1b[11~", 59},
    {"\x1b[12~", 60}, {"\x1b[13~", 61}, {"\x1b[14~", 62}, {"\x1b[15~", 63},  {"\x1b[17~", 64},
    {"\x1b[18~", 65}, {"\x1b[19~", 66}, {"\x1b[20~", 67}, {"\x1b[21~", 68},  {"\x1b[[A", 59},
    {"\x1b[[B", 60},  {"\x1b[[C", 61},  {"\x1b[[D", 62},  {"\x1b[[E", 63},   {"\x1b[A", 72},
    {"\x1b[B", 80},   {"\x1b[C", 77},   {"\x1b[D", 75},   {"\x1bOA", 72},    {"\x1bOB", 80},
    {"\x1bOC", 77},   {"\x1bOD", 75},   {"\x1b[H", 71},   {"\x1b[F", 79},    {"\x1bOH", 71},
    {"\x1bOF", 79},   {"\x1b[1~", 71},  {"\x1b[4~", 79},  {"\x1b[2~", 82},   {"\x1b[3~", 83},
    {"\x1b[5~", 73},  {"\x1b[6~", 81},  {"\x1b[E", 76},   {"\x1b[23~", 133}, {"\x1b[24~", 134},
}};

enum class Match { none, partial, full };

Match match_sequence(std::string_view in, std::size_t* len, int* scan) {
    bool partial = false;
    for (const Sequence& s : sequences) {
        if (in.substr(0, s.bytes.size()) == s.bytes) {
            *len = s.bytes.size();
            *scan = s.scan;
            return Match::full;
        }
        if (s.bytes.substr(0, in.size()) == in) partial = true;
    }
    return partial ? Match::partial : Match::none;
}

// An extended key comes as two codes: 0, then its scan code.
void push_extended_onto(std::deque<int>& out, int scan) {
    out.push_back(0);
    out.push_back(scan);
}

// Decodes the keys at the front of `in` onto `out`. With `more` set, an
// incomplete sequence at the end waits for the bytes that may complete it.
void decode(std::string& in, bool more, std::deque<int>& out) {
    std::size_t at = 0;
    while (at < in.size()) {
        auto b = static_cast<unsigned char>(in[at]);
        if (b == 0) {
            if (at + 1 >= in.size()) {
                if (!more) at = in.size(); // a lone 0 at the end names no key
                break;
            }
            push_extended_onto(out, static_cast<unsigned char>(in[at + 1]));
            at += 2;
            continue;
        }
        if (b == 0x1B) {
            std::size_t len = 0;
            int scan = 0;
            Match m = match_sequence(std::string_view(in).substr(at), &len, &scan);
            if (m == Match::partial && more) break;
            if (m == Match::full) {
                push_extended_onto(out, scan);
                at += len;
                continue;
            }
        }
        out.push_back(b);
        ++at;
    }
    in.erase(0, at);
}

bool stdin_open() {
    return stdin_attached && !stdin_eof;
}

// Reads what standard input has, waiting up to timeout_ms (-1: until
// something comes). True when bytes arrived.
bool read_stdin(int timeout_ms) {
    if (!stdin_open()) return false;
    keyboard_start();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) stdin_eof = true;
        return false;
    }
    if (n == 0) {
        stdin_eof = true;
        return false;
    }
    std::string bytes(buf, static_cast<std::size_t>(n));
    if (stdin_is_tty) std::replace(bytes.begin(), bytes.end(), '\x7f', '\b'); // the erase key
    raw += bytes;
    return true;
}

// Where the keys that come go: to the battle, or aside while they are held.
std::deque<int>& coming_keys() {
    return held.on ? held.keys : keys;
}

// Decodes all that has arrived. An escape sequence cut short waits a moment
// for its rest when `wait` allows, else it stays for the next call.
// What the game feeds itself (a replay's typed lines and answers) is read
// even while the keys that come are held.
void decode_pending(bool wait) {
    decode(fed, false, keys);
    std::deque<int>& coming = coming_keys();
    decode(raw, stdin_open(), coming);
    if (raw.empty() || !wait) return;
    while (!raw.empty() && read_stdin(50))
        decode(raw, stdin_open(), coming);
    decode(raw, false, coming);
}

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr long long WAIT_SLICE_MS =
    1000; // a timed wait in the window shows its picture afresh so often

long long quiet_ms = -1; // the millisecond of the last poll that found nothing

// Whether to look at standard input without waiting: a battle asks every
// turn, but a poll that found nothing is repeated at most once a millisecond,
// and an ended input is never polled again.
bool poll_due() {
    return stdin_open() && (quiet_ms < 0 || now_ms() != quiet_ms);
}

void on_signal(int sig) {
    terminal_restore();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void on_exit() {
    shutdown_at_exit();
}

} // namespace

void push_key(int code) {
    coming_keys().push_back(code);
}

void push_extended(int scan) {
    push_extended_onto(coming_keys(), scan);
}

bool key_ready(int timeout_ms) {
    decode_pending(timeout_ms != 0);
    if (!keys.empty()) return true;
    if (window_open()) {
        // A look without waiting is asked every turn: the window's events are
        // handled at its frame rate, not composed into a picture every time.
        if (timeout_ms == 0) {
            pump();
            decode_pending(false);
            return !keys.empty();
        }
        window_wait(timeout_ms);
        decode_pending(false);
        return !keys.empty();
    }
    if (timeout_ms == 0) {
        if (poll_due()) {
            if (read_stdin(0))
                decode_pending(false);
            else
                quiet_ms = now_ms();
        }
        // A sequence begun gets the moment its rest needs, as getch would give
        // it: a lone 0 or escape that nothing follows must not promise a key
        // that getch would then wait for while the input stays open.
        if (keys.empty() && !raw.empty()) decode_pending(true);
        return !keys.empty();
    }
    long long deadline = now_ms() + timeout_ms;
    while (keys.empty() && stdin_open()) {
        int wait = timeout_ms < 0 ? -1 : static_cast<int>(std::max(0LL, deadline - now_ms()));
        bool got = read_stdin(wait);
        decode_pending(true);
        if (!got && timeout_ms >= 0) break;
    }
    decode_pending(true);
    return !keys.empty();
}

int take_key() {
    if (keys.empty()) return -1;
    int k = keys.front();
    keys.pop_front();
    return k;
}

int peek_key() {
    return keys.empty() ? -1 : keys.front();
}

void keyboard_start() {
    if (keyboard_ready) return;
    keyboard_ready = true;
    if (!stdin_attached || !::isatty(STDIN_FILENO)) return;
    stdin_is_tty = true;
    if (::tcgetattr(STDIN_FILENO, &saved_tty) != 0) return;
    install_exit_hooks();
    termios t = saved_tty;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_iflag &= static_cast<tcflag_t>(~ICRNL); // Enter arrives as 13, as on the PC
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) tty_raw = 1;
}

void terminal_restore() {
    if (!tty_raw) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_tty);
    tty_raw = 0;
}

void install_exit_hooks() {
    static bool done = false;
    if (done) return;
    done = true;
    std::atexit(on_exit);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        ::sigaction(sig, &sa, nullptr);
    // A closed standard output shows as EPIPE on the transcript's write, which
    // stops the transcript alone; the battle and its score update go on.
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace detail

using namespace detail;

int kbhit() {
    pump();
    // A battle asks every turn: with nothing queued and nothing to decode,
    // only a window's events (which queue their keys themselves) or input due
    // for a look can bring a key.
    if (keys.empty() && fed.empty() && raw.empty()) {
        if (window_open()) return keys.empty() ? 0 : 1; // the pump above took its events
        if (!poll_due()) return 0;
    }
    return key_ready(0) ? 1 : 0;
}

int getch() {
    pump();
    int k = key_ready(-1) ? take_key() : -1;
    pump();
    return k;
}

void wait_for_key(int timeout_ms) {
    pump();
    if (!window_open() || timeout_ms < 0) {
        key_ready(timeout_ms < 0 ? -1 : 0);
        return;
    }
    // A second at a time, each shown afresh: the status bar's measured pace
    // and its clock go on while the game waits.
    const long long until = now_ms() + timeout_ms;
    for (long long left = timeout_ms; left > 0 && window_open(); left = until - now_ms())
        if (key_ready(static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)))) return;
}

bool keys_can_come() {
    return !keys.empty() || !fed.empty() || !raw.empty() || window_open() || stdin_open();
}

void feed_input(const std::string& bytes) {
    fed += bytes;
}

void hold_keys(bool on) {
    if (on == held.on) return;
    held.on = on;
    if (on) {
        held.keys = std::exchange(keys, {});
        held.fed = std::exchange(fed, {});
    } else {
        keys = std::exchange(held.keys, {});
        fed = std::exchange(held.fed, {});
    }
}

bool keys_held() {
    return held.on;
}

void detach_stdin() {
    stdin_attached = false;
}

} // namespace pc
