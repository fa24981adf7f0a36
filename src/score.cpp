// The score table: one fixed-width text line per tronk that has ever fought,
// read at start, looked up while the programs load, and at the end of a
// battle that was not aborted read again, counted, sorted and written back.
//
// The file "tkscore" is a text file: 3 header lines, then tronk lines in rank
// order, each 57 characters and CR LF. An update holds an exclusive lock on
// "tkscore.lock" beside the table from its read to its rename, so games that
// end together each add their own battle to what the other wrote. Writes go
// to "tkscore.tmp" in the same folder, renamed over the table, so the table on
// disk is always either the old one or the new one. Failures are reported on
// standard error and never stop the battle.
//
// Rules beyond the plain format:
// - Ids: a name is stored as it is when it is printable ASCII without spaces;
//   otherwise a space is stored as "_" and any other byte as "?" (an empty
//   name as "?"), and lookup matches on that stored form. Names that differ
//   only there share a line, as the same name from two folders does.
// - Reading keeps, in file order, every line that parses as a tronk line
//   (its columns, numbers, won <= fought, checksum 0-255), the first of each
//   id, at most 197; a CR, an LF or both end a line, and header lines are
//   recognised wherever they stand. Any other line (a Ctrl-Z in it, too long,
//   garbage) is dropped and counted, and reading goes on behind it. The
//   header in memory is always the sound one.
// - A table that lost lines is kept as "tkscore.damaged" (or .damaged.1, ...
//   when that name is taken) before it is first written over, once: a copy
//   with the same bytes is not made again.
// - A "tkscore" that is a symbolic link is updated where the link points; the
//   new file keeps the old one's mode (and owner, where allowed). A link that
//   another user planted in a folder anyone may write (a sticky one, like
//   /tmp) is not followed, as the kernel's rule for such folders has it. A file that
//   exists but cannot be read, or that its mode or owner keeps us from
//   writing, is never overwritten.
// - A full table gives a newcomer the lowest-ranked line of a tronk that is
//   not in this battle. Battles fought and won stop at 9999.
#include "tronk.h"

#include "pc.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tk {

std::array<std::array<char, SCORE_WIDTH>, SCORE_LINES> scorebuf{};
const char* scorename = "tkscore";

// Test support: when set, called after each line written to the temporary
// file, with the number of lines written so far (a crash point for tests).
void (*score_write_hook)(int lines_written) = nullptr;

namespace {

constexpr int HEADER_LINES = 3;
constexpr int LINE_CHARS = SCORE_WIDTH - 1; // 57 characters before the line feed
constexpr int ID_COL = 8, ID_WIDTH = 25;    // tronk id columns 8-32
constexpr int FOUGHT_COL = 34, WON_COL = 46, CHK_COL = 54;
constexpr int MAX_COUNT = 9999;      // the widest count the columns hold
constexpr std::size_t ID_CHARS = 12; // a tronk name's characters

constexpr int LOCK_WAIT_MS = 10000;  // how long another game may hold the table
constexpr int DAMAGED_COPIES = 1000; // names tried for the copy of a damaged table
constexpr int NOT_REGULAR = -1;      // read error: a pipe or a device, never opened
constexpr int FOREIGN_LINK = -2;     // a link that another user planted in a shared folder
constexpr char CTRL_Z = 0x1A;        // the old end-of-file mark

const char* const header[HEADER_LINES] = {
    "************* RIZOVA WITH THE TOP RATINGS  **************\n",
    "Rating  Tronk-id        Battles-fought Battles-won Chksum\n",
    "------  ------------    -------------- ----------- ------\n"};

using line_t = std::array<char, SCORE_WIDTH>;
static_assert(sizeof(scorebuf) == SCORE_LINES * SCORE_WIDTH, "lines lie back to back");

void put_header() {
    for (int i = 0; i < HEADER_LINES; ++i)
        std::memcpy(scorebuf[i].data(), header[i], SCORE_WIDTH);
}

bool is_empty(const line_t& l) {
    return l[0] == 0;
}

// Lines in use, the header included: up to the first empty line.
int lines_in_use() {
    int n = HEADER_LINES;
    while (n < SCORE_LINES && !is_empty(scorebuf[n]))
        ++n;
    return n;
}

void clear_tronk_lines() {
    for (int i = HEADER_LINES; i < SCORE_LINES; ++i)
        scorebuf[i].fill(0);
}

// ---- Tronk ids ----

// The id a tronk name is stored under: the name itself when it is plain
// printable ASCII without spaces; otherwise a space becomes "_" and any other
// byte outside "!".."~" becomes "?", so the id never holds a space (the id ends
// at the first space) and every line begins and reads back as plain text. An
// empty name is stored as "?".
std::string stored_id(const char* name) {
    std::string id;
    for (std::size_t i = 0; i < ID_CHARS && name[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        id += c == ' ' ? '_' : (c > ' ' && c < 127) ? static_cast<char>(c) : '?';
    }
    return id.empty() ? "?" : id;
}

// The id of a table line: columns 8 up to the first space, at most 25.
std::string line_id(const char* line) {
    std::size_t n = 0;
    while (n < ID_WIDTH && line[ID_COL + n] != ' ' && line[ID_COL + n] != 0)
        ++n;
    return std::string(line + ID_COL, n);
}

// ---- Line fields ----

// A right-aligned decimal number in `width` columns: leading spaces, then at
// least one digit up to the end of the field. -1 when the field holds anything else.
int field(const char* line, int col, int width) {
    int i = 0;
    while (i < width && line[col + i] == ' ')
        ++i;
    if (i == width) return -1;
    int v = 0;
    for (; i < width; ++i) {
        char c = line[col + i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

int line_index(const char* name) {
    for (int i = HEADER_LINES; i < SCORE_LINES; ++i)
        if (cmp(name, scorebuf[i].data()) == 0) return i;
    return -1;
}

bool id_known(const std::string& id) {
    for (int i = HEADER_LINES; i < SCORE_LINES; ++i)
        if (!is_empty(scorebuf[i]) && line_id(scorebuf[i].data()) == id) return true;
    return false;
}

// Percent of battles won, truncated: the quotient first, in long double.
std::int16_t rating_of(int won, int fought) {
    if (fought <= 0) return 0;
    long double q = static_cast<long double>(won) / static_cast<long double>(fought);
    return static_cast<std::int16_t>(q * 100.0L);
}

int clamp(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

void format_line(line_t& out, const robot& r) {
    char buf[SCORE_WIDTH + 8];
    std::snprintf(buf, sizeof buf, "%3d%%    %-25s %4d        %4d    %3d\n",
                  clamp(r.rating, 0, 100), stored_id(r.name).c_str(),
                  clamp(r.b_fought, 0, MAX_COUNT), clamp(r.b_won, 0, MAX_COUNT), r.chksum & 0xFF);
    std::memcpy(out.data(), buf, SCORE_WIDTH);
}

// ---- Reading ----

// A tronk line as written by the game: 57 characters, rating 0-100 and "%",
// an id, counts with won <= fought and a checksum 0-255 in their columns.
bool parses(const std::string& l) {
    if (l.size() != static_cast<std::size_t>(LINE_CHARS) || l[3] != '%') return false;
    if (l[ID_COL] == ' ') return false;
    for (auto [col, n] : {std::pair{4, 4}, {ID_COL + ID_WIDTH, 1}, {38, 8}, {50, 4}})
        if (l.compare(col, n, std::string(n, ' ')) != 0) return false;
    int rating = field(l.data(), 0, 3), fought = field(l.data(), FOUGHT_COL, 4);
    int won = field(l.data(), WON_COL, 4), chk = field(l.data(), CHK_COL, 3);
    return rating >= 0 && rating <= 100 && fought >= 0 && won >= 0 && won <= fought && chk >= 0 &&
           chk <= 255;
}

bool is_header(const std::string& l, int k) {
    return l + "\n" == header[k];
}

// A header line anywhere: never a tronk's record, so never counted as dropped.
bool is_header_line(const std::string& l) {
    for (int k = 0; k < HEADER_LINES; ++k)
        if (is_header(l, k)) return true;
    return false;
}

struct reading {
    int next = HEADER_LINES; // line of scorebuf to fill
    int header_seen = 0;     // header lines found in their places
    int dropped = 0;         // non-empty lines not kept
    int seen = 0;            // non-empty lines of the file so far
};

int dropped_said = 0; // lines the read at start reported dropped

// Keeps a tronk line that parses, under an id of plain characters (other
// bytes read as "?", as the game stores them), unless its id came before.
void take_line(reading& rd, std::string l) {
    int k = rd.seen++;
    for (int c = ID_COL; c < ID_COL + ID_WIDTH && c < static_cast<int>(l.size()); ++c)
        if (l[c] < ' ' || l[c] > '~') l[c] = '?';
    if (is_header_line(l)) {
        if (k < HEADER_LINES && is_header(l, k)) ++rd.header_seen;
    } else if (parses(l) && rd.next < SCORE_LINES && !id_known(line_id(l.c_str()))) {
        std::memcpy(scorebuf[rd.next].data(), l.data(), LINE_CHARS);
        scorebuf[rd.next++][LINE_CHARS] = '\n';
    } else {
        ++rd.dropped;
    }
}

// The bytes of the last line when they are only the end-of-file mark of old
// editors: not a damaged line.
bool only_end_mark(const std::string& l) {
    return l.find_first_not_of(CTRL_Z) == std::string::npos;
}

// Reads the whole file line by line; a line keeps at most one byte more than
// a tronk line holds, enough to see it is too long. Returns 0 or an errno.
int read_lines(int fd, reading& rd) {
    std::string cur;
    char buf[65536];
    long n;
    while ((n = pc::read(fd, buf, sizeof buf)) > 0) {
        for (long j = 0; j < n; ++j) {
            if (buf[j] != '\r' && buf[j] != '\n') {
                if (cur.size() <= static_cast<std::size_t>(LINE_CHARS)) cur += buf[j];
            } else if (!cur.empty()) {
                take_line(rd, cur);
                cur.clear();
            }
        }
    }
    if (n < 0) return errno ? errno : EIO;
    if (!cur.empty() && !only_end_mark(cur)) take_line(rd, cur);
    return 0;
}

// The table in `path` into scorebuf, the header put right. Returns 0 or why
// it was not read (an errno, or NOT_REGULAR); the tronk lines are then empty.
int read_table(const char* path, reading& rd) {
    clear_tronk_lines();
    put_header();
    std::string target;
    if (pc::link_target(path, target) < 0) return FOREIGN_LINK;
    pc::FileInfo info;
    if (pc::file_info(target.c_str(), info) < 0) return errno;
    // A pipe or a device could block the start or never end: it is not read.
    if (!info.regular && !info.folder) return NOT_REGULAR;
    int fd = pc::open(target.c_str(), pc::Open::read_only | pc::Open::binary);
    if (fd < 0) return errno;
    int err = read_lines(fd, rd);
    pc::close(fd);
    if (err != 0) clear_tronk_lines();
    return err;
}

void report(const char* what, int err) {
    const char* why = err == NOT_REGULAR    ? "not a regular file"
                      : err == FOREIGN_LINK ? "a link that another user made in a folder anyone "
                                              "may write is not followed"
                                            : std::strerror(err);
    std::fprintf(stderr, "%s: %s: %s\n", scorename, what, why);
}

void report_damage(const reading& rd) {
    std::fprintf(stderr, "%s: damaged score table: %s%d line(s) dropped\n", scorename,
                 rd.header_seen < HEADER_LINES ? "header restored, " : "", rd.dropped);
}

// What a failed update did not do: save this battle's scores, or (at the
// start, when there was no table) create the table, which the battle's end
// tries again.
const char* not_done(bool count) {
    return count ? "scores not saved" : "score table not created yet";
}

void report_lock_failure(int err, bool count) {
    if (err != EWOULDBLOCK) return report(not_done(count), err);
    std::fprintf(stderr, "%s: %s: another game kept the table locked for %d s\n", scorename,
                 not_done(count), LOCK_WAIT_MS / 1000);
}

// ---- Counting ----

bool is_participant(const char* line) {
    for (int s = 0; s < no_of_progs && s < MAX_PROGS; ++s)
        if (cmp(robotdata[s].name, line) == 0) return true;
    return false;
}

// The line a new tronk takes: the first empty one, or in a full table the
// lowest-ranked line that belongs to no tronk of this battle.
int free_line(int& used) {
    if (used < SCORE_LINES) return used++;
    int low = -1;
    for (int i = HEADER_LINES; i < SCORE_LINES; ++i) {
        if (is_participant(scorebuf[i].data())) continue;
        if (low < 0 || sortcmp(scorebuf[i].data(), scorebuf[low].data()) > 0) low = i;
    }
    return low;
}

void count_battle(int s, int& used) {
    robot& r = robotdata[s];
    int at = line_index(r.name);
    if (at < 0) {
        at = free_line(used);
        if (at < 0) return;
    } else if (field(scorebuf[at].data(), CHK_COL, 3) != (r.chksum & 0xFF)) {
        r.b_fought = r.b_won = 0;
    }
    r.b_fought = static_cast<std::int16_t>(clamp(r.b_fought + 1, 0, MAX_COUNT));
    if (running[s]) r.b_won = static_cast<std::int16_t>(clamp(r.b_won + 1, 0, r.b_fought));
    r.rating = rating_of(r.b_won, r.b_fought);
    format_line(scorebuf[at], r);
}

// This battle counted into the table in memory, which is then sorted.
void count_all() {
    if (is_empty(scorebuf[0])) put_header();
    int used = lines_in_use();
    for (int s = 0; s < no_of_progs && s < MAX_PROGS; ++s)
        count_battle(s, used);
    used = lines_in_use();
    std::qsort(scorebuf[HEADER_LINES].data(), static_cast<std::size_t>(used - HEADER_LINES),
               SCORE_WIDTH, sortcmp);
}

// Each tronk's record as the table read last holds it, so that the battle is
// added to what other games have counted meanwhile.
void refresh_records() {
    for (int s = 0; s < no_of_progs && s < MAX_PROGS; ++s)
        get_score(static_cast<std::int16_t>(s));
}

// ---- Writing ----

// Writes `n` table lines to `fd`, then flushes them to the disk when `flush`
// says so. Returns 0 or an errno.
int write_lines(int fd, int n, bool flush) {
    for (int i = 0; i < n; ++i) {
        errno = 0;
        if (pc::write(fd, scorebuf[i].data(), SCORE_WIDTH) < SCORE_WIDTH)
            return errno ? errno : EIO;
        if (score_write_hook) score_write_hook(i + 1);
    }
    return flush && pc::fsync(fd) < 0 ? errno : 0;
}

// Creates the temporary file afresh: a name left behind by a killed run is
// removed first (the lock says no other game is writing it), and a link
// planted under that name is never followed.
int create_temp(const std::string& tmp) {
    const pc::Open flags =
        pc::Open::write_only | pc::Open::create | pc::Open::exclusive | pc::Open::text;
    int fd = pc::open(tmp.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST && pc::remove(tmp.c_str()) == 0)
        fd = pc::open(tmp.c_str(), flags, 0644);
    return fd;
}

// Keeps the damaged table under the first free name "tkscore.damaged",
// "tkscore.damaged.1", ..., unless one of those holds these bytes already (a
// run killed during the repair left it): one copy of each damage. False,
// reported, when it could not be kept.
bool keep_damaged(const std::string& target) {
    for (int n = 0; n < DAMAGED_COPIES; ++n) {
        std::string name = target + ".damaged";
        if (n > 0) name += '.' + std::to_string(n);
        if (pc::same_bytes(target.c_str(), name.c_str())) return true;
        if (pc::keep_copy(target.c_str(), name.c_str()) == 0) {
            std::fprintf(stderr, "%s: the damaged table is kept as %s\n", scorename, name.c_str());
            return true;
        }
        if (errno != EEXIST) break;
    }
    report("scores not saved, the damaged table could not be kept", errno);
    return false;
}

// Writes the temporary file, in the mode of the table it replaces; 0 or an errno.
int write_temp(const std::string& tmp, const pc::FileInfo* old, bool flush) {
    int fd = create_temp(tmp);
    if (fd < 0) return errno;
    int err = old != nullptr && pc::copy_mode(fd, *old) < 0 ? errno : 0;
    if (err == 0) err = write_lines(fd, lines_in_use(), flush);
    if (pc::close(fd) < 0 && err == 0) err = errno;
    return err;
}

// The table to the file `target`, a damaged one kept first; reported when it
// fails. Only a table that holds a tronk's line needs its flush (see below).
bool write_table(const std::string& target, bool damaged) {
    pc::FileInfo old;
    bool existed = pc::file_info(target.c_str(), old) == 0;
    if (existed && !old.writable) {
        report("scores not saved", EACCES);
        return false;
    }
    if (damaged && !keep_damaged(target)) return false;
    std::string tmp = target + ".tmp";
    int err = write_temp(tmp, existed ? &old : nullptr, lines_in_use() > HEADER_LINES);
    if (err == 0 && pc::rename(tmp.c_str(), target.c_str()) < 0) err = errno;
    if (err != 0) {
        pc::remove(tmp.c_str());
        report("scores not saved", err);
        return false;
    }
    // One flush per update: the new table's lines reached the disk before the
    // rename, and a rename is all or nothing, so after a crash the name holds
    // the old table or the new one, whole. The folder is not flushed: a power
    // cut right after the battle may bring back the table from before it.
    // A table of the header alone (the one made at start when there was none)
    // is not flushed: it holds no tronk's record to lose. A power cut may
    // leave it empty, as file systems that place a file's blocks when they
    // write them back do, and an empty table is read as the header alone
    // (restored, and said so), which is the table written.
    return true;
}

// This battle added to the table read last.
void count_this_battle() {
    refresh_records();
    count_all();
}

// A battle fought elsewhere put into the slots, as its own ending left them.
void take_slots(const std::vector<counted_tronk>& battle) {
    no_of_progs = static_cast<std::int16_t>(std::min<std::size_t>(battle.size(), MAX_PROGS));
    for (int s = 0; s < no_of_progs; ++s) {
        const counted_tronk& t = battle[static_cast<std::size_t>(s)];
        std::snprintf(robotdata[s].name, sizeof robotdata[s].name, "%s", t.name.c_str());
        robotdata[s].chksum = static_cast<std::int16_t>(t.chksum);
        running[s] = t.won ? 1 : 0;
    }
}

using counting = std::function<void()>;

// Under the lock: the table read again, `add` counting into it (none: only
// written at start, when there was no table), and written back. On a failed
// read `fallback` counts into the table of the start in memory, for the
// battle's ending to show.
bool rewrite(const std::string& target, const counting& add, const counting& fallback) {
    const auto at_start = scorebuf;
    reading rd;
    int err = read_table(target.c_str(), rd);
    if (err != 0 && err != ENOENT) {
        scorebuf = at_start;
        if (fallback) fallback();
        report("scores not saved, the table could not be read", err);
        return false;
    }
    if (!add && err == 0) return true;
    if (rd.dropped > 0 && rd.dropped != dropped_said) report_damage(rd);
    if (add) add();
    return write_table(target, rd.dropped > 0);
}

// The whole update under the lock, with Ctrl-C and kills held back from the
// read to the lock's release, so no lock or temporary file is left behind.
bool locked_update(const counting& add, const counting& fallback) {
    const bool count = static_cast<bool>(add);
    std::string target;
    int fd = -1;
    if (pc::link_target(scorename, target) < 0)
        report(not_done(count), FOREIGN_LINK);
    else if ((fd = pc::lock((target + ".lock").c_str(), LOCK_WAIT_MS)) < 0)
        report_lock_failure(errno, count);
    if (fd < 0) {
        if (fallback) fallback();
        return false;
    }
    const std::string lock_name = target + ".lock";
    pc::SignalsHeld held;
    bool saved = rewrite(target, add, fallback);
    pc::unlock(fd, lock_name.c_str());
    return saved;
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

// Not an ordering, whatever its name: 0 when `line` is the line of the tronk
// called `name`, 1 otherwise.
int cmp(const char* name, const char* line) {
    if (line[0] == 0) return 1; // empty lines never match
    return line_id(line) == stored_id(name) ? 0 : 1;
}

// Descending order of the whole line, byte by byte.
int sortcmp(const void* a, const void* b) {
    int r = std::memcmp(a, b, SCORE_WIDTH);
    return r > 0 ? -1 : r < 0 ? 1 : 0;
}

std::int16_t calc_chksum(const char* text, std::uint16_t length) {
    unsigned sum = 0;
    for (std::uint16_t i = 0; i < length; ++i)
        sum += static_cast<unsigned char>(text[i]);
    return static_cast<std::int16_t>(sum % 256);
}

void get_score(std::int16_t i) {
    if (i < 0 || i >= MAX_PROGS) return;
    robot& r = robotdata[i];
    r.b_fought = r.b_won = r.rating = 0;
    int at = line_index(r.name);
    if (at < 0) return;
    const char* line = scorebuf[at].data();
    if (field(line, CHK_COL, 3) != (r.chksum & 0xFF)) return; // the program has changed
    r.b_fought = static_cast<std::int16_t>(field(line, FOUGHT_COL, 4));
    r.b_won = static_cast<std::int16_t>(field(line, WON_COL, 4));
    r.rating = rating_of(r.b_won, r.b_fought);
}

void read_scores() {
    reading rd;
    int err = read_table(scorename, rd);
    dropped_said = rd.dropped;
    if (err == ENOENT)
        locked_update(nullptr, nullptr);
    else if (err != 0)
        report("score table not read", err);
    else if (rd.header_seen < HEADER_LINES || rd.dropped > 0)
        report_damage(rd);
}

bool update_score() {
    return locked_update(count_this_battle, count_all);
}

bool count_battles(const std::vector<std::vector<counted_tronk>>& battles) {
    if (battles.empty()) return true;
    return locked_update(
        [&] {
            for (const std::vector<counted_tronk>& battle : battles) {
                take_slots(battle);
                count_this_battle();
            }
        },
        nullptr);
}

} // namespace tk
