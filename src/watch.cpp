// Watching a battle: the trace of executed statements, the inspector pane's
// text and the status bar's. None of this changes what a battle does: it
// reads the slots, and PRINT's lines kept for the pane are a copy.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pc.h"
#include "tronk.h"

namespace tk {
namespace {

constexpr std::size_t PRINTED_KEPT = 4; // printed lines the inspector keeps per tronk
constexpr int LINES_AROUND = 2;         // program lines shown before and after the current
constexpr std::size_t PANE_WIDTH = 46;  // characters of an inspector line
constexpr const char* DELAY_HELP = "delay: turns left before its next statement";
constexpr const char* SEEK_HELP = "seek: Left/Right 1, PgUp/PgDn 100, Home/End";
constexpr double RATE_SPAN = 1.0; // seconds over which the actual speed is measured
constexpr const char* HALTED_TEXT = "HALTED: F6 steps";

std::array<std::deque<std::string>, MAX_PROGS> printed;     // last lines printed, the last one open
std::array<std::vector<const char*>, MAX_PROGS> line_index; // where each program line starts
std::array<bool, MAX_PROGS> destruction_traced{};
std::FILE* trace_out = nullptr;
std::string trace_path; // as --trace named it
int trace_error = 0;    // why a trace line could first not be written, or 0
std::string trace_only; // NAME.EXT, or NAME, of the one tronk traced

struct blow_hit {
    int target;
    double damage;
};
std::vector<blow_hit> blow_hits; // of the contact or blast under way

// ---- Breakpoints ----

struct turn_at {
    long pass = -1;
    int slot = -1;
    bool operator==(const turn_at&) const = default;
};
struct break_hit {
    int slot = -1, line = 0;
    turn_at at; // the turn it halted
};

std::vector<std::pair<std::string, int>> asked; // --break, by name

// The inspector's pane, breakpoints and statement step, reset with the battle.
struct inspecting {
    bool open = false;                            // F2
    int slot = 0;                                 // slot the inspector shows (F3 moves on)
    bool bound = false;                           // `asked` is in `breakpoints`
    std::vector<std::pair<int, int>> breakpoints; // slot and program line
    break_hit hit;                                // the breakpoint that halted the battle
    bool stepping = false;                        // F12 runs until a statement of step_slot
    int step_slot = 0;
    std::int64_t step_from = 0; // its statements when the step began
};
inspecting insp;

// The statement's text from `p`: up to a ":" outside quotes or the line end.
const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

std::string statement_text(const char* p) {
    p = skip_blanks(p);
    const char* q = p;
    for (bool quoted = false; *q && *q != '\r' && *q != '\n' && (quoted || *q != ':'); ++q)
        quoted = quoted != (*q == '"');
    while (q > p && (q[-1] == ' ' || q[-1] == '\t'))
        --q;
    return std::string(p, q);
}

const std::vector<const char*>& lines_of(int s) {
    auto& starts = line_index[s];
    if (!starts.empty() || robotdata[s].start == nullptr) return starts;
    const char* p = robotdata[s].start;
    starts.push_back(p);
    for (; *p; ++p)
        if (*p == '\n' || (*p == '\r' && p[1] != '\n')) starts.push_back(p + 1);
    return starts;
}

// 1-based number of the program line that holds `pos`.
int line_number(int s, const char* pos) {
    const auto& starts = lines_of(s);
    return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin());
}

std::string line_text(int s, int n) {
    const auto& starts = lines_of(s);
    if (n < 1 || n > static_cast<int>(starts.size())) return {};
    const char* p = starts[static_cast<std::size_t>(n - 1)];
    const char* q = p;
    while (*q && *q != '\r' && *q != '\n')
        ++q;
    return std::string(p, q);
}

// ---- The trace ----

bool names(const std::string& only, const std::string& name) {
    return name == only || name.substr(0, name.find('.')) == only;
}

bool traced(int s) {
    return trace_only.empty() || names(trace_only, robotdata[s].name);
}

void trace_line(int s, int line, const std::string& text, const std::string& rest) {
    errno = 0;
    if (std::fprintf(trace_out, "%ld\t%c\t%s\t%d\t%s%s\n", pass_number(), 'A' + s,
                     robotdata[s].name, line, text.c_str(), rest.c_str()) < 0 &&
        trace_error == 0)
        trace_error = errno != 0 ? errno : EIO;
}

// An arena line of slot s stands at the program line it has come to.
void arena_line(int s, const std::string& text, const std::string& rest) {
    trace_line(s, prog[s] ? line_number(s, prog[s]) : 0, text, rest);
}

constexpr const char* BLOW_TEXT[DAMAGE_CAUSES] = {"WALL", "RAM", "BURST"};
constexpr const char* CAUSE_TEXT[DAMAGE_CAUSES] = {"walls", "ramming", "shell"};

std::string slot_letter(int s) {
    return std::string(1, static_cast<char>('A' + s));
}

// "\tB=12.3" for each tronk the blow damaged; the blow is traced when its
// maker or one of those is.
std::string blow_fields(int s, bool* shown) {
    std::string out;
    *shown = traced(s);
    for (const blow_hit& h : blow_hits) {
        out += '\t';
        out += slot_letter(h.target) + "=" + watch::number_text(static_cast<float>(h.damage));
        *shown = *shown || traced(h.target);
    }
    return out;
}

std::string speed_fields(const robot& r) {
    return "\tspeed=" + watch::number_text(r.cxvel) + "," + watch::number_text(r.cyvel);
}

// "\tcause=walls", "\tcause=ramming by B" or "\tcause=shell of B".
std::string destruction_fields(int s) {
    const tally& t = tallies[s];
    std::string out = std::string("\tcause=") + CAUSE_TEXT[static_cast<int>(t.destroyed_by)];
    if (t.destroyed_by == damage_cause::walls || t.destroyer < 0) return out;
    return out + (t.destroyed_by == damage_cause::shells ? " of " : " by ") +
           slot_letter(t.destroyer);
}

std::vector<float> values_of(int s) {
    std::vector<float> v;
    for (const variable* p = variables[s]; p; p = p->next)
        v.push_back(p->value);
    return v;
}

// "\tNAME=value" for each variable whose value the statement changed or made.
std::string changes(int s, const std::vector<float>& before) {
    std::string out;
    std::size_t i = 0;
    for (const variable* p = variables[s]; p; p = p->next, ++i)
        if (i >= before.size() || std::memcmp(&before[i], &p->value, sizeof(float)) != 0)
            out += std::string("\t") + p->name + "=" + watch::number_text(p->value);
    return out;
}

// ---- The inspector ----

// What PRINT wrote, kept by line for the inspector.
void keep_printed(const std::string& text) {
    auto& kept = printed[curr_prog];
    if (kept.empty()) kept.emplace_back();
    for (char c : text) {
        if (c == '\n')
            kept.emplace_back();
        else if (kept.back().size() < PANE_WIDTH)
            kept.back() += c == '\t' ? ' ' : c;
    }
    while (kept.size() > PRINTED_KEPT + 1)
        kept.pop_front();
}

bool destroyed(int s) {
    const robot& r = robotdata[s];
    return !running[s] && r.bound && r.dmge() > 100;
}

std::string slot_state(int s) {
    if (running[s]) return "running";
    if (destroyed(s)) return "destroyed";
    const recovery& why = stop_report[s];
    if (why.line == 0) return "stopped";
    return std::string("stopped: ") + e[static_cast<int>(why.error)] + " in line " +
           std::to_string(why.line);
}

constexpr std::size_t LINE_HEAD = 6; // "> 1234 " before a program line's text

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':';
}

// A comment from `p` on: REM in any case, then no letter or digit.
bool comment_at(const char* p) {
    return upper(p[0]) == 'R' && upper(p[1]) == 'E' && upper(p[2]) == 'M' &&
           !std::isalnum(static_cast<unsigned char>(p[3]));
}

// The next statement's position, where the program runs on: past blanks,
// line ends, separators, labels and comments, as a turn passes over them.
const char* next_statement(const char* p) {
    for (;;) {
        while (is_blank(*p))
            ++p;
        const char* q = p;
        while (std::isdigit(static_cast<unsigned char>(*q)))
            ++q;
        if (q != p && (is_blank(*q) || *q == '\0')) {
            p = q; // a label
        } else if (comment_at(p)) {
            while (*p && *p != '\r' && *p != '\n')
                ++p;
        } else {
            return p;
        }
    }
}

// The current line in pieces of the pane's width, so that the statement
// under the pointer is shown whole, with the `^` under the piece that holds
// the read position at `column`.
void add_current_line(const std::string& head, const std::string& text, std::size_t column,
                      std::vector<std::string>& out) {
    const std::size_t width = PANE_WIDTH - LINE_HEAD;
    for (std::size_t from = 0; from == 0 || from < text.size(); from += width) {
        out.push_back((from == 0 ? head : std::string(LINE_HEAD, ' ')) + text.substr(from, width));
        if (column >= from && (column < from + width || from + width >= text.size()))
            out.push_back(std::string(LINE_HEAD + column - from, ' ') + "^");
    }
}

bool has_break(int s, int line);

void add_program_lines(int s, std::vector<std::string>& out) {
    if (!prog[s]) return;
    const char* at = next_statement(prog[s]);
    const int current = line_number(s, at);
    const int last = static_cast<int>(lines_of(s).size());
    for (int n = std::max(1, current - LINES_AROUND); n <= std::min(last, current + LINES_AROUND);
         ++n) {
        char head[16];
        std::snprintf(head, sizeof head, "%c%4d ", n == current ? '>' : ' ', n);
        if (has_break(s, n)) head[1] = '*'; // a breakpoint, over the number's blank
        if (n != current) {
            out.push_back(head + line_text(s, n)); // the pane marks it where it is cut
            continue;
        }
        auto column = static_cast<std::size_t>(at - lines_of(s)[static_cast<std::size_t>(n - 1)]);
        add_current_line(head, line_text(s, n), column, out);
    }
}

// Variables as "NAME value" pairs, packed into lines of the pane's width.
void add_pairs(const std::vector<std::string>& pairs, std::vector<std::string>& out) {
    std::string line;
    for (const std::string& p : pairs) {
        if (!line.empty() && line.size() + 2 + p.size() > PANE_WIDTH) {
            out.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : "  ") + p;
    }
    if (!line.empty()) out.push_back(line);
}

// A destroyed tronk is put far off the arena, so the pane says that instead
// of its position.
void add_arena(int s, std::vector<std::string>& out) {
    const robot& r = robotdata[s];
    const bool gone = destroyed(s);
    std::vector<std::string> pairs;
    if (gone) pairs.emplace_back("off the arena");
    for (std::size_t i = 0; r.bound && i < r.own.size(); ++i)
        if (!(gone && (i == XPOS_VAR || i == YPOS_VAR)))
            pairs.push_back(std::string(r.own[i].name) + " " + watch::number_text(r.own[i].value));
    pairs.push_back("delay " + std::to_string(delay[s]));
    pairs.push_back("GOSUB " + std::to_string(gtos[s]));
    pairs.push_back("FOR " + std::to_string(ftos[s]));
    const scan_note& n = last_scan[s];
    pairs.push_back(n.done ? "SCAN(" + watch::number_text(n.angle) + ") " +
                                 watch::number_text(n.result)
                           : "no SCAN yet");
    add_pairs(pairs, out);
}

bool arena_variable(const robot& r, const variable* v) {
    for (const variable& a : r.own)
        if (&a == v) return true;
    return false;
}

void add_user_variables(int s, std::vector<std::string>& out) {
    std::vector<std::string> pairs;
    for (const variable* v = variables[s]; v; v = v->next)
        if (!arena_variable(robotdata[s], v))
            pairs.push_back(std::string(v->name) + " " + watch::number_text(v->value));
    out.push_back(pairs.empty() ? "Variables: none" : "Variables:");
    add_pairs(pairs, out);
}

void add_printed(int s, std::vector<std::string>& out) {
    const auto& kept = printed[s];
    out.push_back("Printed:");
    for (const std::string& line : kept)
        if (&line != &kept.back() || !line.empty()) out.push_back(line);
}

// ---- The status bar ----

std::string speed_text() {
    using clock = std::chrono::steady_clock;
    static clock::time_point since = clock::now();
    static long since_pass = 0;
    static double rate = 0;
    const double span = std::chrono::duration<double>(clock::now() - since).count();
    // The passes run unshown before a replay's --from are no pace it is shown at.
    if (replays::prerolling()) since = clock::now(), since_pass = pass_number();
    if (span >= RATE_SPAN && !replays::prerolling()) {
        rate = static_cast<double>(pass_number() - since_pass) / span;
        since = clock::now();
        since_pass = pass_number();
    }
    const int target = pc::get_speed();
    char b[48];
    std::snprintf(b, sizeof b, "%s/%.0f p/s", target ? std::to_string(target).c_str() : "max",
                  rate);
    return b;
}

std::string sound_text() {
    if (!pc::sound_device()) return "NO SOUND DEVICE";
    return soundstatus ? "SOUND ON" : "SOUND OFF";
}

std::string state_text() {
    switch (watch::shown) {
    case watch::shown_state::halted:
        if (insp.hit.slot >= 0)
            return "HALTED AT " + slot_letter(insp.hit.slot) + ":" + std::to_string(insp.hit.line);
        return HALTED_TEXT;
    case watch::shown_state::waiting: return "WAITING FOR A KEY";
    case watch::shown_state::aborted: return "BATTLE ABORTED";
    case watch::shown_state::ended: return "BATTLE ENDED";
    default: return "RUNNING";
    }
}

// ---- Breakpoints ----

// --break's names become the slots of the programs so called, once loaded.
void bind_breaks() {
    if (insp.bound || no_of_progs <= 0) return;
    insp.bound = true;
    for (const auto& [name, line] : asked) {
        std::string wanted;
        for (char c : name)
            wanted += upper(c);
        for (int s = 0; s < no_of_progs; ++s)
            if (names(wanted, robotdata[s].name)) insp.breakpoints.emplace_back(s, line);
    }
}

// The program line of the statement slot s runs next.
int next_line(int s) {
    return line_number(s, next_statement(prog[s]));
}

bool has_break(int s, int line) {
    return std::count(insp.breakpoints.begin(), insp.breakpoints.end(), std::make_pair(s, line)) >
           0;
}

// F11: a breakpoint on the line the inspector points at, or none there any more.
void toggle_break() {
    const int s = insp.slot;
    if (s < 0 || s >= no_of_progs || !prog[s]) return;
    bind_breaks();
    const std::pair<int, int> here{s, next_line(s)};
    const auto at = std::find(insp.breakpoints.begin(), insp.breakpoints.end(), here);
    if (at != insp.breakpoints.end())
        insp.breakpoints.erase(at);
    else
        insp.breakpoints.push_back(here);
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

namespace watch {

shown_state shown = watch::shown_state::running;

std::string number_text(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}

// A statement with its trace line; an error gets its line before it stops the slot.
bool tracing() {
    return trace_out != nullptr;
}

void traced_statement(void (*statement)()) {
    const int s = curr_prog;
    if (!traced(s)) return statement();
    const std::vector<float> before = values_of(s);
    try {
        statement();
    } catch (const recovery& r) {
        std::string msg = std::string("\terror: ") + e[static_cast<int>(r.error)];
        trace_line(s, r.line, statement_at ? statement_text(statement_at) : "", msg);
        throw;
    }
    std::string text = statement_text(statement_at);
    trace_line(s, line_number(s, skip_blanks(statement_at)),
               text.empty() ? "(end of program)" : text, changes(s, before));
}

void trace_destructions() {
    for (int s = 0; s < no_of_progs; ++s) {
        const robot& r = robotdata[s];
        if (destruction_traced[s] || running[s] || !r.bound || !(r.dmge() > 100)) continue;
        destruction_traced[s] = true;
        if (traced(s)) arena_line(s, "DESTROYED", destruction_fields(s));
    }
}

void note_blow(int target, double damage) {
    if (trace_out != nullptr) blow_hits.push_back({target, damage});
}

void trace_blow(int s, damage_cause cause) {
    if (trace_out == nullptr) return;
    bool wanted = false;
    std::string fields = blow_fields(s, &wanted);
    const robot& r = robotdata[s];
    // A blast that reached no one is traced too: where the shell landed.
    if (cause == damage_cause::shells)
        fields += "\tat=" + number_text(r.mx) + "," + number_text(r.my);
    else
        fields += speed_fields(r);
    if (wanted) arena_line(s, BLOW_TEXT[static_cast<int>(cause)], fields);
    blow_hits.clear();
}

void trace_fire(int s) {
    if (trace_out == nullptr || !traced(s)) return;
    const robot& r = robotdata[s];
    arena_line(s, "FIRE", "\trange=" + number_text(r.mr) + "\taim=" + number_text(r.ma));
}

// PRINT's output: the console, and the slot's own lines for the inspector.
void say(const std::string& text) {
    pc::printf("%s", text.c_str());
    keep_printed(text);
}

void overlay(pc::Overlay& o) {
    char clock[32], pass[32];
    std::snprintf(clock, sizeof clock, "TIME %.1f", static_cast<double>(systime));
    std::snprintf(pass, sizeof pass, "PASS %ld", pass_number());
    o.status = {state_text()};
    // A seek that was not done says why in the place of REPLAY, as the bar is full.
    const std::string why = seeking::message();
    if (replays::replaying) o.status.push_back(why.empty() ? "REPLAY" : why);
    o.status.insert(o.status.end(), {speed_text(), clock, pass, sound_text()});
    if (insp.open && no_of_progs > 0) o.pane = inspector_lines(insp.slot);
    o.hold = shown == shown_state::halted; // what the last step lit stays lit
}

// F2 opens or closes the inspector, F3 moves it to the next tronk, F4 turns
// the afterglow and F1 the tronks' colours on or off; false for any other key.
bool view_key(int k) {
    switch (k - 256) {
    case pc::KEY_F1: pc::set_tint(!pc::tint()); return true;
    case pc::KEY_F2: insp.open = !insp.open; return true;
    case pc::KEY_F3: insp.slot = no_of_progs > 0 ? (insp.slot + 1) % no_of_progs : 0; return true;
    case pc::KEY_F4: pc::set_afterglow(!pc::afterglow()); return true;
    case pc::KEY_F11: toggle_break(); return true;
    default: return false;
    }
}

void clear_slot(int s) {
    printed[s].clear();
    line_index[s].clear();
    destruction_traced[s] = false;
}

void reset() {
    shown = watch::shown_state::running;
    insp = inspecting{};
}

void set_breaks(const std::vector<std::pair<std::string, int>>& breaks) {
    asked = breaks;
    insp.bound = false;
}

bool breaking() {
    return !asked.empty() || !insp.breakpoints.empty() || insp.stepping;
}

bool breaks_here() {
    bind_breaks();
    const int s = curr_prog;
    const turn_at now{pass_number(), s};
    if (insp.hit.slot >= 0 && insp.hit.at == now) {
        insp.hit = {}; // the halt is over: the statement runs
        return false;
    }
    if (insp.breakpoints.empty() || running[s] != 1 || delay[s] != 0 || !prog[s]) return false;
    const int line = next_line(s);
    if (!has_break(s, line)) return false;
    insp.hit = {s, line, now};
    insp.stepping = false; // a breakpoint ends a statement step on its way
    return true;
}

bool stepping_statement() {
    return insp.stepping;
}

void step_statement() {
    insp.step_slot = no_of_progs > 0 ? insp.slot : 0;
    insp.step_from = tallies[insp.step_slot].statements;
    insp.stepping = true;
}

bool statement_stepped() {
    if (!insp.stepping) return false;
    // A tronk that no longer runs executes nothing more: the step ends at once.
    if (tallies[insp.step_slot].statements == insp.step_from && running[insp.step_slot] == 1)
        return false;
    insp.stepping = false;
    return true;
}

} // namespace watch

std::vector<std::string> inspector_lines(int s) {
    std::vector<std::string> out;
    if (s < 0 || s >= no_of_progs) return out;
    out.push_back(std::string(1, static_cast<char>('A' + s)) + " " + robotdata[s].name + "  " +
                  slot_state(s));
    add_program_lines(s, out);
    add_arena(s, out);
    out.emplace_back(DELAY_HELP);
    if (replays::replaying) out.emplace_back(SEEK_HELP);
    add_user_variables(s, out);
    add_printed(s, out);
    return out;
}

saved_part save_watched() {
    saved_part p = copies_of(printed, destruction_traced);
    for (const auto& lines : printed)
        for (const std::string& l : lines)
            p.bytes += l.size();
    return p;
}

bool traces_file(const std::string& only, const std::string& file) {
    char name[sizeof robotdata[0].name];
    form_name(file.c_str(), name);
    std::string wanted;
    for (char c : only)
        wanted += upper(c);
    return names(wanted, name);
}

bool open_trace(const std::string& path, const std::string& only) {
    if (trace_out != nullptr && trace_out != stderr) std::fclose(trace_out);
    trace_out = path == "-" ? stderr : std::fopen(path.c_str(), "w");
    trace_path = path;
    trace_error = 0;
    trace_only.clear();
    for (char c : only)
        trace_only += upper(c);
    return trace_out != nullptr;
}

// The trace written out to its end; a trace that lost lines is said, and
// the run's status says so unless something that matters more went wrong.
int with_trace(int status) {
    if (trace_out == nullptr) return status;
    errno = 0;
    if ((std::fflush(trace_out) != 0 || std::ferror(trace_out) != 0) && trace_error == 0)
        trace_error = errno != 0 ? errno : EIO;
    if (trace_error == 0) return status;
    std::fprintf(stderr, "run: cannot write the trace %s: %s\n", trace_path.c_str(),
                 std::strerror(trace_error));
    trace_error = 0;
    return status == EXIT_FOUGHT ? EXIT_TRACE_NOT_SAVED : status;
}

} // namespace tk
