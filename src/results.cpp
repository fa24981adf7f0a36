// What a battle came to. The battle summary: what every tronk did (shells,
// hits, damage dealt, statements, how it ended), counted while the battle
// runs and put in place order once it is over; counting reads the battle and
// never steers it. Result lines: every battle as one line of JSON (the game's
// version, what shaped the battle, the programs, the ending and every tronk's
// summary), appended to a file with one write so that several writers never
// mix lines, and read back to build a tournament's table from any number of
// files. And the one rule by which bytes become JSON text.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "outside.h"
#include "pc.h"
#include "tronk.h"

namespace tk {

battle_summary last_battle{};
battle_setup last_setup{};

namespace {

using nlohmann::json;

// ---- Battle summary ----

// How long a tronk lasted: passes played while it still runs.
std::int32_t survived(int s, std::int32_t passes) {
    const tally& t = tallies[s];
    return running[s] == 1 || t.stopped_at == 0 ? passes : t.stopped_at;
}

// Sort key of a place: running tronks first, then the later a stop the better.
std::int64_t standing(int s, std::int32_t passes) {
    return running[s] == 1 ? INT64_MAX : survived(s, passes);
}

int place_of(int s, std::int32_t passes) {
    int better = 0;
    for (int i = 0; i < no_of_progs && i < MAX_PROGS; ++i)
        better += standing(i, passes) > standing(s, passes);
    return better + 1;
}

tronk_summary summary_of(int s, std::int32_t passes) {
    const robot& r = robotdata[s];
    tronk_summary t;
    t.name = r.name;
    t.chksum = r.chksum & 0xFF;
    t.place = place_of(s, passes);
    t.won = running[s] == 1;
    t.counts = tallies[s];
    t.damage = r.bound ? r.dmge() : 0.0F;
    t.power = r.bound ? r.powr() : 0.0F;
    t.survived = survived(s, passes);
    return t;
}

const char* ending_text(battle_end how) {
    switch (how) {
    case battle_end::destruction: return "End of battle";
    case battle_end::time_out: return "Time exceeded";
    default: return "Battle aborted";
    }
}

std::string destroyed_text(const tally& t) {
    return "destroyed at pass " + std::to_string(t.destroyed_at);
}

// "running", "destroyed at pass N", or the error that stopped the program
// (a stopped tronk can still be shelled to pieces afterwards).
std::string how_it_ended(const tally& t) {
    if (!t.failed) return t.destroyed_at != 0 ? destroyed_text(t) : "running";
    std::string text =
        "error in line " + std::to_string(t.error_line) + ": " + e[static_cast<int>(t.error)];
    return t.destroyed_at != 0 ? text + ", " + destroyed_text(t) : text;
}

// The ending goes beside its row while the line fits the text screen's 79
// columns, and on a line of its own under the row otherwise.
// Result lines of format 2 on hold their texts by the readable rule (the
// lines of format 1 named no format).
constexpr int RESULT_FORMAT_VERSION = 2;
constexpr std::size_t SCREEN_LINE = 79;
constexpr const char* ENDING_INDENT = "      ";

void print_row(const tronk_summary& t) {
    char row[96];
    std::snprintf(row, sizeof row, "%5d %-12s %6.1f %6.1f %5ld %5ld %10lld", t.place,
                  t.name.c_str(), static_cast<double>(t.damage), static_cast<double>(t.power),
                  static_cast<long>(t.counts.shells_fired), static_cast<long>(t.counts.shells_hit),
                  static_cast<long long>(t.counts.statements));
    const std::string ending = how_it_ended(t.counts) + (t.draw && !t.won ? ", a draw" : "");
    const bool beside = std::strlen(row) + 2 + ending.size() <= SCREEN_LINE;
    const std::string after = beside ? "  " + ending : "\n" + (ENDING_INDENT + ending);
    pc::printf("%s%s\n", row, after.c_str());
}

void print_causes(const tronk_summary& t) {
    const auto& in = t.counts.taken;
    const auto& out = t.counts.dealt;
    pc::printf("%-12s %7.1f %7.1f %7.1f   %7.1f %7.1f\n", t.name.c_str(), in[0], in[1], in[2],
               out[1], out[2]);
}

// ---- Result lines ----

constexpr const char* ENDINGS[] = {"destruction", "time-out", "abort"};
constexpr const char* CAUSES[DAMAGE_CAUSES] = {"walls", "ramming", "shells"};

json causes_json(const std::array<double, DAMAGE_CAUSES>& by) {
    json j = json::object();
    for (int c = 0; c < DAMAGE_CAUSES; ++c)
        j[CAUSES[c]] = by[static_cast<std::size_t>(c)];
    return j;
}

// A count of a result line: a whole number from 0 up to what `T` holds.
template <typename T>
T count_at(const json& j, const char* key) {
    return static_cast<T>(integer_in(j.at(key), 0, std::numeric_limits<T>::max(), key));
}

// A measure of a result line, within what a float holds.
double measure_at(const json& j, const char* key) {
    const double most = std::numeric_limits<float>::max();
    return real_in(j.at(key), -most, most, key);
}

// By cause; a line of an older version gives only the total, counted as none.
void causes_from(const json& j, const char* key, std::array<double, DAMAGE_CAUSES>* by) {
    if (!j.contains(key) || !j[key].is_object()) return;
    for (int c = 0; c < DAMAGE_CAUSES; ++c)
        if (j[key].contains(CAUSES[c]))
            (*by)[static_cast<std::size_t>(c)] = measure_at(j[key], CAUSES[c]);
}

double total_of(const std::array<double, DAMAGE_CAUSES>& by) {
    return by[0] + by[1] + by[2];
}

json error_of(const tally& t) {
    if (!t.failed) return nullptr;
    return {{"line", t.error_line}, {"message", json_text(e[static_cast<int>(t.error)])}};
}

json tronk_json(const tronk_summary& t) {
    const tally& c = t.counts;
    return {{"name", json_text(t.name)},
            {"checksum", t.chksum},
            {"place", t.place},
            {"won", t.won},
            {"draw", t.draw},
            {"destroyed_at", c.destroyed_at},
            {"error", error_of(c)},
            {"damage", t.damage},
            {"damage_taken", causes_json(c.taken)},
            {"power", t.power},
            {"shells_fired", c.shells_fired},
            {"shells_hit", c.shells_hit},
            {"damage_dealt", causes_json(c.dealt)},
            {"statements", c.statements},
            {"passes_survived", t.survived}};
}

json settings_json(const battle_setup& s) {
    return {{"adapter", json_text(s.adapter)},
            {"time_limit", s.duration},
            {"end_number", s.end_number},
            {"sound", s.sound},
            {"clock", s.game_clock ? "game" : "wall"}};
}

// The program of slot i: the file it came from, its name and checksum.
json program_json(const battle_setup& s, std::size_t i) {
    return {{"file", json_text(i < s.files.size() ? s.files[i] : std::string())},
            {"name", json_text(robotdata[i].name)},
            {"checksum", robotdata[i].chksum & 0xFF}};
}

tronk_summary tronk_from(const json& j, text_rule rule) {
    tronk_summary t;
    const std::string name = j.at("name").get<std::string>();
    if (!json_bytes(name, rule, &t.name)) t.name = name; // a line of a version that wrote names raw
    t.chksum = static_cast<int>(integer_in(j.at("checksum"), 0, 255, "checksum"));
    t.place = static_cast<int>(integer_in(j.at("place"), 1, MAX_PROGS, "place"));
    t.won = j.at("won").get<bool>();
    t.draw = j.value("draw", false); // lines of older versions have none
    t.counts.destroyed_at = count_at<std::int32_t>(j, "destroyed_at");
    t.counts.failed = !j.at("error").is_null();
    if (t.counts.failed) t.counts.error_line = count_at<std::int32_t>(j["error"], "line");
    t.counts.shells_fired = count_at<std::int32_t>(j, "shells_fired");
    t.counts.shells_hit = count_at<std::int32_t>(j, "shells_hit");
    const json& dealt = j.at("damage_dealt");
    causes_from(j, "damage_taken", &t.counts.taken);
    causes_from(j, "damage_dealt", &t.counts.dealt);
    t.counts.damage_dealt =
        dealt.is_object() ? total_of(t.counts.dealt) : measure_at(j, "damage_dealt");
    t.counts.statements = count_at<std::int64_t>(j, "statements");
    t.damage = static_cast<float>(measure_at(j, "damage"));
    t.power = static_cast<float>(measure_at(j, "power"));
    t.survived = count_at<std::int32_t>(j, "passes_survived");
    return t;
}

bool ending_from(const std::string& name, battle_end* how) {
    for (int i = 0; i < 3; ++i) {
        if (name != ENDINGS[i]) continue;
        *how = static_cast<battle_end>(i);
        return true;
    }
    return false;
}

// ---- Text in JSON ----

// Where the bytes of the text rule live: byte b stands as U+F700+b.
constexpr char32_t BYTE_CHARACTERS = 0xF700;

bool is_byte_character(char32_t c) {
    return c >= BYTE_CHARACTERS + 0x80 && c <= BYTE_CHARACTERS + 0xFF;
}

bool continues(const std::string& s, std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (i >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
}

// The length of the valid UTF-8 character at s[i], 0 when there is none
// (no overlong forms, no surrogates, nothing beyond U+10FFFF).
std::size_t utf8_length(const std::string& s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return continues(s, i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return continues(s, i + 1, lo, hi) && continues(s, i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return continues(s, i + 1, lo, hi) && continues(s, i + 2) && continues(s, i + 3) ? 4 : 0;
    }
    return 0;
}

// The character of the valid UTF-8 sequence of n bytes at s[i].
char32_t character_at(const std::string& s, std::size_t i, std::size_t n) {
    static constexpr unsigned LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = static_cast<unsigned char>(s[i]) & LEAD_BITS[n];
    for (std::size_t k = 1; k < n; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// A character of the Basic Multilingual Plane in UTF-8, as the byte
// characters of the rule need.
void append_utf8(std::string* out, char32_t c) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

void note_fired() {
    ++tallies[curr_prog].shells_fired;
    watch::trace_fire(curr_prog);
}

void note_hit(int target, double damage, damage_cause cause) {
    const auto c = static_cast<std::size_t>(cause);
    tallies[target].taken[c] += damage;
    watch::note_blow(target, damage);
    if (target == curr_prog) return;
    tally& t = tallies[curr_prog];
    t.damage_dealt += damage;
    t.dealt[c] += damage;
    if (cause != damage_cause::shells || t.last_hit == t.shells_fired) return;
    t.last_hit = t.shells_fired;
    ++t.shells_hit;
}

void note_destroyed(int slot, damage_cause cause) {
    tally& t = tallies[slot];
    if (t.destroyed_at == 0) {
        t.destroyed_at = current_pass();
        t.destroyed_by = cause;
        t.destroyer = static_cast<std::int8_t>(curr_prog);
    }
    if (t.stopped_at == 0) t.stopped_at = current_pass();
}

void note_error(const recovery& r) {
    tally& t = tallies[r.slot];
    t.failed = true;
    t.error = r.error;
    t.error_line = r.line;
    if (t.stopped_at == 0) t.stopped_at = current_pass();
}

battle_summary summarise(battle_end how) {
    battle_summary b;
    b.ending = how;
    b.passes = no_of_progs > 0 ? current_pass() : 0;
    for (int s = 0; s < no_of_progs && s < MAX_PROGS; ++s)
        b.tronks.push_back(summary_of(s, b.passes));
    std::stable_sort(
        b.tronks.begin(), b.tronks.end(),
        [](const tronk_summary& x, const tronk_summary& y) { return x.place < y.place; });
    const auto first = std::count_if(b.tronks.begin(), b.tronks.end(),
                                     [](const tronk_summary& t) { return t.place == 1; });
    for (tronk_summary& t : b.tronks)
        t.draw = t.place == 1 && first > 1;
    return b;
}

void print_summary(const battle_summary& b) {
    pc::printf("\nBattle summary: %s after %ld passes.\n", ending_text(b.ending),
               static_cast<long>(b.passes));
    pc::printf("Place Tronk        Damage  Power Fired  Hits Statements  Ending\n");
    for (const tronk_summary& t : b.tronks)
        print_row(t);
    pc::printf("             -------- taken --------   ---- dealt ----\n"
               "Tronk          walls ramming  shells   ramming  shells\n");
    for (const tronk_summary& t : b.tronks)
        print_causes(t);
}

std::string result_line(const battle_setup& setup, const battle_summary& b) {
    json j = {{"format_version", RESULT_FORMAT_VERSION},
              {"version", game_version},
              {"seed", setup.seed},
              {"settings", settings_json(setup)},
              {"programs", json::array()},
              {"ending", ENDINGS[static_cast<int>(b.ending)]},
              {"passes", b.passes},
              {"tronks", json::array()}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(no_of_progs) && i < MAX_PROGS; ++i)
        j["programs"].push_back(program_json(setup, i));
    for (const tronk_summary& t : b.tronks)
        j["tronks"].push_back(tronk_json(t));
    return j.dump();
}

bool append_result(const std::string& path, const std::string& line) {
    if (pc::append_whole(path.c_str(), line + "\n") == 0) return true;
    std::fprintf(stderr, "run: cannot write the result line to %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
}

bool read_result(const std::string& line, battle_summary* b) {
    try {
        return summary_from(parse_outside(line), b);
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool summary_from(const json& j, battle_summary* b) {
    try {
        battle_summary r;
        if (!ending_from(j.at("ending").get<std::string>(), &r.ending)) return false;
        r.passes = count_at<std::int32_t>(j, "passes");
        const json& tronks = j.at("tronks");
        if (!tronks.is_array() || tronks.empty() || tronks.size() > MAX_PROGS) return false;
        for (const json& t : tronks)
            r.tronks.push_back(tronk_from(t, text_rule_in(j)));
        *b = std::move(r);
        return true;
    } catch (const json::exception&) {
        return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// The run's exit status once the battle's result line, when asked for, is
// written: lost scores still say so first.
int with_result(const std::string& path, int status) {
    if (path.empty() || append_result(path, result_line(last_setup, last_battle))) return status;
    return status == EXIT_SCORES_NOT_SAVED ? status : EXIT_RESULTS_NOT_SAVED;
}

text_rule text_rule_of(long long format_version) {
    return format_version >= READABLE_TEXT_FORMAT ? text_rule::readable : text_rule::byte_per_char;
}

std::string json_text(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_length(bytes, i);
        if (n > 0 && !is_byte_character(character_at(bytes, i, n))) {
            out.append(bytes, i, n);
            i += n;
            continue;
        }
        append_utf8(&out, BYTE_CHARACTERS + static_cast<unsigned char>(bytes[i++]));
    }
    return out;
}

bool json_bytes(const std::string& text, text_rule rule, std::string* bytes) {
    bytes->clear();
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        if (n == 0) return false;
        const char32_t c = character_at(text, i, n);
        if (rule == text_rule::byte_per_char && c > 0xFF) return false;
        if (rule == text_rule::byte_per_char || is_byte_character(c))
            *bytes += static_cast<char>(c & 0xFF);
        else
            bytes->append(text, i, n);
        i += n;
    }
    return true;
}

std::string readable_text(const std::string& text, text_rule rule) {
    std::string bytes;
    return json_bytes(text, rule, &bytes) ? json_text(bytes) : text;
}

} // namespace tk
