// Records and replays. A record keeps every key and INPUT line that the
// battle read, by the pass and slot that read it (the journal), with the
// programs, what shaped the battle and its result line, in one JSON file. A
// replay hands the journal to the battle at the same turns, so the battle is
// fought again whatever the real keyboard does meanwhile; its passes before
// --from run unseen (the pre-roll), and its end is held against the record
// (the verdict).
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "outside.h"
#include "pc.h"
#include "tronk.h"

namespace tk {
namespace {

using nlohmann::json;

// ---- The journal: what a battle reads ----

struct turn_mark {
    long pass = 0;
    int slot = -1; // -1: before the first turn
};

struct logged_key {
    turn_mark at;
    int code;     // as read_key gives it: an extended key is 256 + its scan code
    bool in_halt; // read by a halt, where only F10 changes the battle
};

struct logged_input {
    turn_mark at;
    bool has_line = false; // INPUT read a new line, `line`
    std::string line;
    int result = -1; // what the read gave: 1 a number, 0 none, -1 input ended
};

struct battle_journal {
    std::vector<logged_key> keys;
    std::vector<logged_input> inputs;
    std::vector<turn_mark> errors; // turns whose error report waited for a key
    std::array<bool, MAX_PROGS> error_logged{};
};

constexpr int F7_KEY = 256 + pc::KEY_F7;
constexpr int F10_KEY = 256 + pc::KEY_F10;

// The journal of the battle recorded or replayed, with what its record fixed:
// a recording starts it empty, open_replay sets it whole from the file.
struct journal_record {
    battle_journal journal;
    turn_mark time_out_at; // where a replayed wall-clock limit falls
    json result;           // the result line of the battle recorded
};

// Where a replay stands in its journal: reset whole with the battle.
struct journal_reading {
    std::size_t next_key = 0, next_input = 0, next_error = 0;
    long preroll_until = 0;       // --from: the passes before this one are not shown
    int shown_speed = 0;          // the pace and pauses the replay is shown with
    std::int8_t shown_pauses = 0; // (before the pre-roll took them)
    bool input_fed = false;       // an INPUT's recorded line is typed and not all read yet
};

journal_record logbook;
journal_reading reading;

turn_mark this_turn() {
    return {pass_number(), curr_prog};
}

// Whether the battle has come to turn m, or gone past it.
bool reached(const turn_mark& m) {
    const turn_mark now = this_turn();
    return now.pass > m.pass || (now.pass == m.pass && now.slot >= m.slot);
}

// Keys that change a battle: those that reach the programs, F7 (sound draws
// random numbers) and F10.
bool shapes_battle(int k) {
    return k < 256 || k == F7_KEY || k == F10_KEY;
}

// An error report of this turn waited for a key, which a replay gives it.
void note_error_wait() {
    if (!replays::recording || curr_prog < 0 || stop_report[curr_prog].line == 0) return;
    if (std::exchange(logbook.journal.error_logged[curr_prog], true)) return;
    logbook.journal.errors.push_back(this_turn());
}

// The recorded keys read up to this turn take effect; true when one aborted.
bool replayed_keys() {
    const auto& keys = logbook.journal.keys;
    while (reading.next_key < keys.size() && reached(keys[reading.next_key].at)) {
        const logged_key& k = keys[reading.next_key++];
        const bool applies = k.in_halt ? k.code == F10_KEY : shapes_battle(k.code);
        if (applies && key_effect(k.code)) return true;
    }
    return false;
}

// ---- The file ----
// A record is one JSON object: the game's version, what shaped the battle, the
// programs with their texts, the journal and the result line, and a digest of
// all of that which tells an edited file from the one the game wrote.

constexpr const char* RECORD_FORMAT = "tronk battle record";
constexpr int RECORD_FORMAT_VERSION = 2; // 2: texts by the readable rule
constexpr long MAX_RECORD = 64L << 20;   // bytes of the largest record read
constexpr const char* VALUE_SETTINGS[] = {"TKTIME", "TKNUMBER"};
constexpr const char* FLAG_SETTINGS[] = {"TKNOSOUND", "TKNOPAUSE"};
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

// The digest's hash (FNV-1a), taken over bytes given piece by piece.
struct digest_hash {
    std::uint64_t h = FNV_OFFSET;
    void add(const std::string& bytes) {
        for (unsigned char c : bytes)
            h = (h ^ c) * FNV_PRIME;
    }
    std::string hex() const {
        char b[24];
        std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
        return b;
    }
};

json mark_json(const turn_mark& m) {
    return json::array({m.pass, m.slot});
}

turn_mark mark_from(const json& j) {
    return {static_cast<long>(integer_in(j.at(0), 0, LONG_MAX, "a pass")),
            static_cast<int>(integer_in(j.at(1), -1, MAX_PROGS - 1, "a slot"))};
}

json settings_seen() {
    json j = json::object();
    for (const char* name : VALUE_SETTINGS) {
        const char* v = pc::getenv(name);
        j[name] = v ? json(json_text(v)) : json(nullptr);
    }
    for (const char* name : FLAG_SETTINGS)
        j[name] = pc::getenv(name) != nullptr;
    return j;
}

json programs_json() {
    json all = json::array();
    for (int s = 0; s < no_of_progs; ++s) {
        const robot& r = robotdata[s];
        const auto i = static_cast<std::size_t>(s);
        const std::string text(r.start, static_cast<std::size_t>(r.size - TEXT_PAD));
        all.push_back({{"file", json_text(i < last_setup.files.size() ? last_setup.files[i] : "")},
                       {"name", json_text(r.name)},
                       {"checksum", r.chksum},
                       {"text", json_text(text)}});
    }
    return all;
}

// The journal's arrays in a record, each entry as entry_json writes it.
enum journal_array { KEYS, INPUTS, ERRORS, JOURNAL_ARRAYS };
constexpr std::array<const char*, JOURNAL_ARRAYS> JOURNAL_NAMES = {"keys", "inputs", "errors"};

int journal_array_named(const std::string& name) {
    int a = 0;
    while (a < JOURNAL_ARRAYS && name != JOURNAL_NAMES[a])
        ++a;
    return a;
}

std::size_t entries(const battle_journal& journal, int array) {
    return array == KEYS     ? journal.keys.size()
           : array == INPUTS ? journal.inputs.size()
                             : journal.errors.size();
}

// How the INPUT lines stand in a journal: as their bytes, or while a record is
// read, as the record's texts of them (how a text gives its bytes is known
// only once the whole record has been read).
enum class line_form { bytes, text };

json entry_json(const battle_journal& journal, int array, std::size_t i,
                line_form lines = line_form::bytes) {
    if (array == KEYS) {
        const logged_key& k = journal.keys[i];
        return {k.at.pass, k.at.slot, k.code, k.in_halt ? "halt" : "turn"};
    }
    if (array == ERRORS) return mark_json(journal.errors[i]);
    const logged_input& in = journal.inputs[i];
    const std::string line = lines == line_form::bytes ? json_text(in.line) : in.line;
    return {in.at.pass, in.at.slot, in.has_line ? json(line) : json(), in.result};
}

// Where the text of a record goes, piece by piece, as it is made.
using text_sink = std::function<void(const std::string&)>;

// One of the journal's arrays as JSON text, an entry at a time.
void put_journal_array(int array, const text_sink& put) {
    put("[");
    for (std::size_t i = 0; i < entries(logbook.journal, array); ++i) {
        std::string entry(i != 0 ? "," : "");
        entry += entry_json(logbook.journal, array, i).dump();
        put(entry);
    }
    put("]");
}

// The record as JSON text, exactly as json::dump gives the whole object: its
// members in the order of their names, each journal array streamed so that
// no tree of a long battle's keys is ever built. `head` holds the members but
// the journal and the digest; with a digest, it stands among them by its name.
void put_record(const json& head, const std::string* digest, const text_sink& put) {
    std::vector<std::string> names;
    for (const auto& member : head.items())
        names.push_back(member.key());
    names.insert(names.end(), JOURNAL_NAMES.begin(), JOURNAL_NAMES.end());
    if (digest != nullptr) names.emplace_back("digest");
    std::sort(names.begin(), names.end());
    const char* between = "{";
    for (const std::string& name : names) {
        std::string key(between);
        put(key += json(name).dump() + ":");
        between = ",";
        if (const int a = journal_array_named(name); a < JOURNAL_ARRAYS)
            put_journal_array(a, put);
        else
            put(name == "digest" ? json(*digest).dump() : head[name].dump());
    }
    put("}");
}

json record_head() {
    return {
        {"format", RECORD_FORMAT},
        {"format_version", RECORD_FORMAT_VERSION},
        {"version", game_version},
        {"seed", last_setup.seed},
        {"adapter", json_text(last_setup.adapter)},
        {"settings", settings_seen()},
        {"options", {{"clock", game_clock ? "game" : "wall"}}},
        {"programs", programs_json()},
        {"time_out", last_battle.ending == battle_end::time_out ? mark_json(this_turn()) : json()},
        {"result", json::parse(result_line(last_setup, last_battle))}};
}

// A file written through a buffer of a block; a failed write or close keeps
// its errno and removes the file it made, as a record cut short could never
// be replayed.
class record_file {
  public:
    explicit record_file(const std::string& path)
        : path_(path), fd_(pc::open(path.c_str(), pc::Open::write_only | pc::Open::create |
                                                      pc::Open::truncate | pc::Open::binary)) {
        if (fd_ < 0) error_ = errno;
        opened_ = fd_ >= 0;
    }
    record_file(const record_file&) = delete;
    record_file& operator=(const record_file&) = delete;
    ~record_file() {
        if (fd_ >= 0) pc::close(fd_);
    }
    void put(const std::string& text) {
        buffer_ += text;
        if (buffer_.size() >= BLOCK) flush();
    }
    // True when every byte is written and the file closed; errno says why not.
    bool finish() {
        flush();
        if (fd_ >= 0 && pc::close(fd_) != 0 && error_ == 0) error_ = errno;
        fd_ = -1;
        if (error_ == 0) return true;
        if (opened_) pc::remove(path_.c_str());
        errno = error_;
        return false;
    }

  private:
    static constexpr std::size_t BLOCK = 1 << 16;
    void flush() {
        std::size_t done = 0;
        while (error_ == 0 && done < buffer_.size()) {
            const long n = pc::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n <= 0)
                error_ = n < 0 ? errno : ENOSPC;
            else
                done += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }
    std::string path_;
    int fd_;
    bool opened_ = false; // the file is ours to remove
    int error_ = 0;
    std::string buffer_;
};

// Writes the record of the battle just fought to `path`: its digest in a
// first pass over the text, the text itself in a second; false, with errno
// set, when it cannot.
bool write_record(const std::string& path) {
    const json head = record_head();
    digest_hash h;
    put_record(head, nullptr, [&h](const std::string& text) { h.add(text); });
    const std::string digest = h.hex();
    record_file file(path);
    put_record(head, &digest, [&file](const std::string& text) { file.put(text); });
    file.put("\n");
    return file.finish();
}

// Why a record's file could not be read, as opposed to what it holds.
struct unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A record's file, read a block at a time as the parser asks for it so that
// it is never held whole; closed with the buffer. A read error, or a file
// grown past MAX_RECORD bytes while it is read, throws `unreadable`.
struct record_buffer {
    int fd = -1;
    long taken = 0;
    std::array<char, 1 << 16> block{};
    long at = 0, size = 0; // the byte the parser stands at, of those in the block
    ~record_buffer() {
        if (fd >= 0) pc::close(fd);
    }
    record_buffer() = default;
    record_buffer(const record_buffer&) = delete;
    record_buffer& operator=(const record_buffer&) = delete;
    // The next block; none (size 0) at the end of the file.
    void fill() {
        const long n = pc::read(fd, block.data(), block.size());
        if (n < 0) throw unreadable(std::strerror(errno));
        if ((taken += n) > MAX_RECORD) throw unreadable("too long for a record");
        at = 0;
        size = n;
    }
};

// The bytes of a record's file as the parser takes them, one by one: an
// input iterator, the end when it has no file or the file has ended.
struct record_bytes {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    record_buffer* file = nullptr;
    reference operator*() const { return file->block[static_cast<std::size_t>(file->at)]; }
    record_bytes& operator++() {
        if (++file->at >= file->size) file->fill();
        return *this;
    }
    bool ended() const { return file == nullptr || file->size == 0; }
    bool operator==(const record_bytes& other) const { return ended() == other.ended(); }
};

// Opens the record at `path` into `file`: a plain file of at most MAX_RECORD
// bytes, or throws `unreadable`.
void open_record(const std::string& path, record_buffer& file) {
    file.fd = pc::open(path.c_str(), pc::Open::read_only | pc::Open::binary | pc::Open::nonblock);
    pc::FileInfo info;
    if (file.fd < 0 || pc::file_info(file.fd, info) < 0) throw unreadable(std::strerror(errno));
    if (!info.regular) throw unreadable("not a regular file");
    if (pc::filelength(file.fd) > MAX_RECORD) throw unreadable("too long for a record");
}

// The bytes of a text of the record, read by the record's rule.
std::string bytes_in(const json& text, text_rule rule, const char* what) {
    std::string bytes;
    if (!json_bytes(text.get<std::string>(), rule, &bytes))
        throw std::invalid_argument(std::string(what) + " holds a character beyond 255");
    return bytes;
}

void settings_from(const json& j, text_rule rule) {
    for (const char* name : VALUE_SETTINGS)
        if (!j.at(name).is_null())
            replays::recorded.settings.emplace_back(name, bytes_in(j[name], rule, name));
    for (const char* name : FLAG_SETTINGS)
        if (j.at(name).get<bool>()) replays::recorded.settings.emplace_back(name, "");
}

// The programs, each text held to what a program file may hold before it
// is taken, as loading the file would refuse it.
void programs_from(const json& all, text_rule rule) {
    if (!all.is_array() || all.size() > MAX_PROGS)
        throw std::invalid_argument("a record holds at most " + std::to_string(MAX_PROGS) +
                                    " programs");
    for (const json& p : all) {
        const std::string file = bytes_in(p.at("file"), rule, "file");
        const json& text = p.at("text");
        if (text.is_string())
            if (const std::string why =
                    program_too_long(file, text.get_ref<const std::string&>().size());
                !why.empty())
                throw std::invalid_argument(why);
        replays::recorded.programs.push_back({file, bytes_in(text, rule, "text")});
        replays::recorded.checksums.push_back(
            static_cast<int>(integer_in(p.at("checksum"), 0, 255, "a checksum")));
    }
}

logged_key key_from(const json& k) {
    const int code = static_cast<int>(integer_in(k.at(2), 1, 511, "a key code"));
    return {mark_from(k), code, k.at(3).get<std::string>() == "halt"};
}

// An INPUT entry, its line as the record's text (see line_form).
logged_input input_from(const json& in) {
    logged_input i{mark_from(in),
                   !in.at(2).is_null(),
                   {},
                   static_cast<int>(integer_in(in.at(3), -1, 1, "an INPUT result"))};
    if (i.has_line) i.line = in[2].get<std::string>();
    return i;
}

// ---- Reading a record ----
// The journal of a long battle holds millions of entries. The parser hands
// each entry of the journal's arrays over as soon as it has read it, and the
// entry is dropped from the tree: the record is held in the journal's compact
// form. Why an entry could not be taken is told when the record's checks come
// to its array, so a record's faults are told in the same order however its
// members are ordered.

// An entry that entry_json would write otherwise (another spelling of the
// same numbers, say), as it was read: the digest covers the record as read.
struct odd_entry {
    std::size_t at;
    std::string dump;
};

// A record while the parser reads it.
struct record_reading {
    battle_journal journal;
    std::array<std::vector<odd_entry>, JOURNAL_ARRAYS> odd;
    std::array<std::string, JOURNAL_ARRAYS> fault; // why an entry could not be taken
    std::string member;                            // the record's member being read
    int array = JOURNAL_ARRAYS;                    // the journal array in it, if one
    long kept = 0;                                 // parser events of values kept in the tree
};

// Beside its journal a record holds a few hundred values (the programs, the
// result line): a tree of more is no record, and is not built.
constexpr long MAX_KEPT_EVENTS = 100000;

void clear_entries(battle_journal& journal, int array) {
    if (array == KEYS)
        journal.keys.clear();
    else if (array == INPUTS)
        journal.inputs.clear();
    else
        journal.errors.clear();
}

void take_entry(battle_journal& journal, int array, const json& e) {
    if (array == KEYS)
        journal.keys.push_back(key_from(e));
    else if (array == INPUTS)
        journal.inputs.push_back(input_from(e));
    else
        journal.errors.push_back(mark_from(e));
}

void take(record_reading& r, const json& e) {
    if (!r.fault[r.array].empty()) return;
    try {
        take_entry(r.journal, r.array, e);
    } catch (const std::exception& x) {
        r.fault[r.array] = x.what();
        return;
    }
    const std::size_t at = entries(r.journal, r.array) - 1;
    if (std::string dump = e.dump();
        dump != entry_json(r.journal, r.array, at, line_form::text).dump())
        r.odd[r.array].push_back({at, std::move(dump)});
}

// The parser's event at `depth`; false drops the value just read. A member
// named twice counts as the tree counts it: the last one holds.
bool read_event(record_reading& r, int depth, json::parse_event_t event, json& parsed) {
    using ev = json::parse_event_t;
    if ((depth <= 1 || r.array == JOURNAL_ARRAYS) && ++r.kept > MAX_KEPT_EVENTS)
        throw std::invalid_argument("it holds too much beside its journal");
    if (depth == 1 && event == ev::key) r.member = parsed.get<std::string>();
    if (depth == 1 && event == ev::array_start &&
        (r.array = journal_array_named(r.member)) < JOURNAL_ARRAYS) {
        clear_entries(r.journal, r.array);
        r.odd[r.array].clear();
        r.fault[r.array].clear();
    }
    if (depth == 1 && event == ev::array_end) r.array = JOURNAL_ARRAYS;
    const bool entry_read = event == ev::value || event == ev::array_end || event == ev::object_end;
    if (depth != 2 || r.array == JOURNAL_ARRAYS || !entry_read) return true;
    take(r, parsed);
    return false;
}

// The digest of the record read: over the bytes of its dump without the
// digest, the journal's entries dumped again from the journal one by one.
std::string digest_read(const json& j, const record_reading& r) {
    digest_hash h;
    h.add("{");
    bool first = true;
    for (const auto& [name, value] : j.items()) {
        if (name == "digest") continue;
        h.add(std::exchange(first, false) ? "" : ",");
        h.add(json(name).dump() + ":");
        const int a = journal_array_named(name);
        if (a == JOURNAL_ARRAYS) {
            h.add(value.dump());
            continue;
        }
        h.add("[");
        auto odd = r.odd[a].begin();
        for (std::size_t i = 0; i < entries(r.journal, a); ++i) {
            h.add(i > 0 ? "," : "");
            const bool as_read = odd != r.odd[a].end() && odd->at == i;
            h.add(as_read ? (odd++)->dump : entry_json(r.journal, a, i, line_form::text).dump());
        }
        h.add("]");
    }
    h.add("}");
    return h.hex();
}

// The journal read, once every entry of its arrays could be taken; throws why not.
void journal_from(const json& j, record_reading& r, text_rule rule) {
    for (int a = 0; a < JOURNAL_ARRAYS; ++a) {
        if (!j.at(JOURNAL_NAMES[a]).is_array())
            throw std::invalid_argument(std::string(JOURNAL_NAMES[a]) + " is no list");
        if (!r.fault[a].empty()) throw std::invalid_argument(r.fault[a]);
        if (a == INPUTS)
            for (logged_input& in : r.journal.inputs)
                if (in.has_line) in.line = bytes_in(json(in.line), rule, "an INPUT line");
    }
    logbook.journal = std::move(r.journal);
}

// Where a wall-clock limit of the replay falls: where the record says, or
// one pass after the recorded battle ended.
// A recorded result as this game writes its texts, so that a record of an
// older format compares with its replay.
json readable_texts(json j, text_rule rule) {
    if (j.is_string()) return readable_text(j.get<std::string>(), rule);
    if (!j.is_structured()) return j;
    for (json& v : j)
        v = readable_texts(std::move(v), rule);
    return j;
}

turn_mark time_out_from(const json& j) {
    if (!j.at("time_out").is_null()) return mark_from(j["time_out"]);
    return {static_cast<long>(integer_in(j.at("result").at("passes"), 0, INT32_MAX, "passes")) + 1,
            0};
}

// The passes of the recorded battle and those in which it destroyed tronks,
// as its result says; a number that is none of its passes is left out.
void passes_from(const json& result) {
    replays::battle_record& rec = replays::recorded;
    rec.passes = static_cast<long>(integer_in(result.at("passes"), 0, INT32_MAX, "passes"));
    const json& tronks = result.value("tronks", json::array());
    for (const json& t : tronks.is_array() ? tronks : json::array())
        if (t.is_object() && t.value("destroyed_at", json()).is_number_integer())
            if (const long at = t["destroyed_at"].get<long>(); at >= 1 && at <= rec.passes)
                rec.destroyed.push_back(at);
    std::sort(rec.destroyed.begin(), rec.destroyed.end());
    rec.destroyed.erase(std::unique(rec.destroyed.begin(), rec.destroyed.end()),
                        rec.destroyed.end());
}

void record_from(const json& j, record_reading& r) {
    if (j.at("format").get<std::string>() != RECORD_FORMAT ||
        integer_in(j.at("format_version"), 0, INT32_MAX, "format_version") > RECORD_FORMAT_VERSION)
        throw std::invalid_argument("not a battle record of a format this game reads");
    replays::recorded = replays::battle_record{};
    logbook = journal_record{};
    const text_rule rule = text_rule_in(j);
    replays::recorded.version = j.at("version").get<std::string>();
    replays::recorded.seed = static_cast<unsigned>(integer_in(j.at("seed"), 0, UINT_MAX, "seed"));
    replays::recorded.adapter = bytes_in(j.at("adapter"), rule, "adapter");
    replays::recorded.game_clock = j.at("options").at("clock").get<std::string>() != "wall";
    settings_from(j.at("settings"), rule);
    programs_from(j.at("programs"), rule);
    const bool intact = j.at("digest").get<std::string>() == digest_read(j, r);
    journal_from(j, r, rule);
    logbook.time_out_at = time_out_from(j);
    logbook.result = readable_texts(j.at("result"), rule);
    if (!logbook.result.is_object()) throw std::invalid_argument("the result is no object");
    passes_from(logbook.result);
    replays::recorded.intact = intact;
}

// ---- The verdict ----

// A result without the version that wrote it: the battle itself.
json battle_of(json result) {
    if (!result.is_object()) return result;
    result.erase("version");
    result.erase("format_version");
    return result;
}

// Why a replay may have gone another way, in plain words.
std::string likely_causes() {
    std::string why;
    if (replays::recorded.version != game_version)
        why += "; it was recorded by version " + replays::recorded.version + " and this is " +
               game_version;
    if (!replays::recorded.intact) why += "; the record was changed after it was written";
    for (int s = 0; s < no_of_progs; ++s)
        if (replays::recorded.checksums[static_cast<std::size_t>(s)] != robotdata[s].chksum)
            why += std::string("; program ") + robotdata[s].name + " is not the one recorded";
    return why;
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

// The pre-roll and the pace it took are the viewer's, not the battle's.
saved_part save_journal_place() {
    return copies_of(reading.next_key, reading.next_input, reading.next_error, reading.input_fed);
}

namespace replays {

bool recording = false;
bool replaying = false;
battle_record recorded;

void reset() {
    recording = replaying = false;
    reading = journal_reading{};
}

void start_journal(bool record) {
    recording = record;
    logbook = journal_record{};
}

void start_replaying() {
    replaying = true;
}

// In a replay the real keyboard halts, steps, paces, shows and aborts, but
// its keys never reach the programs nor turn the sound.
bool drops(int k) {
    return replaying && shapes_battle(k) && k != F10_KEY;
}

void note_key(int k) {
    if (recording && k >= 0)
        logbook.journal.keys.push_back(
            {this_turn(), k, watch::shown == watch::shown_state::halted});
}

// The journal's part of the end of a turn; true when the replay aborts here.
bool turn_end() {
    note_error_wait();
    return replaying && replayed_keys();
}

// The journal's part of the start of a turn: an error report due in it finds
// its key waiting.
void turn_begins() {
    if (!replaying) return;
    if (reading.preroll_until > 0 && pass_number() >= reading.preroll_until) end_preroll();
    for (; reading.next_error < logbook.journal.errors.size() &&
           reached(logbook.journal.errors[reading.next_error]);
         ++reading.next_error)
        pc::feed_input("\r");
}

bool quiet_pass() {
    if (!replaying || prerolling()) return false;
    const long pass = pass_number();
    const auto& keys = logbook.journal.keys;
    const auto& errors = logbook.journal.errors;
    return (reading.next_key >= keys.size() || keys[reading.next_key].at.pass > pass) &&
           (reading.next_error >= errors.size() || errors[reading.next_error].pass > pass) &&
           logbook.time_out_at.pass > pass;
}

void begin_preroll(long pass) {
    reading.preroll_until = pass;
    reading.shown_speed = pc::get_speed();
    reading.shown_pauses = pausestatus;
    pc::set_speed(0);
    pausestatus = 0;
    pc::capture_transcript(true);
    pc::run_unseen(true);
}

long shown_from() {
    return reading.preroll_until;
}

// From here on the replay is shown: paced, with its pauses and its console text.
bool prerolling() {
    return reading.preroll_until > 0;
}

void end_preroll() {
    if (reading.preroll_until == 0) return;
    reading.preroll_until = 0;
    pc::set_speed(reading.shown_speed);
    pausestatus = reading.shown_pauses;
    pc::take_transcript();
    pc::capture_transcript(false);
    pc::run_unseen(false);
    pc::forget_afterglow(); // what the passes unseen drew is no event to see
}

// The recorded line of the next INPUT, typed again once: what the viewer
// typed meanwhile must not join it.
int replayed_number(float* v) {
    if (!reading.input_fed) {
        if (reading.next_input >= logbook.journal.inputs.size()) return -1;
        const logged_input& in = logbook.journal.inputs[reading.next_input++];
        if (!in.has_line && in.result < 0) return -1;
        while (in.has_line && pc::kbhit())
            pc::getch();
        if (in.has_line) pc::feed_input(in.line + "\r");
        reading.input_fed = true;
    }
    const int result = pc::scan_number(v);
    reading.input_fed = result == pc::SCAN_TYPING;
    return result;
}

// The number an INPUT reads: typed, or in a replay the recorded line typed again.
int read_number(float* v) {
    if (replaying) return replayed_number(v);
    const int result = pc::scan_number(v);
    if (result == pc::SCAN_TYPING) return result;
    logged_input in{this_turn(), false, {}, result};
    in.has_line = pc::last_scanned_line(&in.line);
    if (recording) logbook.journal.inputs.push_back(in);
    return in.result;
}

bool time_out_reached() {
    return reached(logbook.time_out_at);
}

// A recorded setting by name, as the environment would give it.
const char* recorded_setting(const char* name) {
    for (const auto& [n, v] : recorded.settings)
        if (n == name) return v.c_str();
    return nullptr;
}

// Says how the replay ended against the record; the run's exit status.
int verdict(int status) {
    const json now = json::parse(result_line(last_setup, last_battle));
    if (last_battle.ending == battle_end::aborted &&
        logbook.result.value("ending", "") != "abort") {
        pc::printf("The replay was aborted at pass %ld.\n", pass_number());
        return status;
    }
    const std::string causes = likely_causes();
    if (battle_of(now) == battle_of(logbook.result)) {
        pc::printf("The replay ended as the recorded battle did%s.\n", causes.c_str());
        return status;
    }
    pc::printf("The replay went another way than the recorded battle%s.\n", causes.c_str());
    std::fprintf(stderr, "run: the replay went another way than the recorded battle%s\n",
                 pc::shown_text(causes).c_str());
    return EXIT_REPLAY_DIFFERS;
}

// The run's exit status once the record, when asked for, is written.
int with_record(const std::string& path, int status) {
    if (path.empty()) return status;
    if (write_record(path)) return status;
    std::fprintf(stderr, "run: cannot write the record %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return status == EXIT_FOUGHT ? EXIT_RECORD_NOT_SAVED : status;
}

} // namespace replays

std::string open_replay(run_options& o) {
    using replays::recorded;
    record_buffer file;
    try {
        open_record(o.replay, file);
        file.fill();
        record_reading r;
        record_from(parse_outside(record_bytes{&file}, record_bytes{},
                                  [&r](int depth, json::parse_event_t event, json& parsed) {
                                      return read_event(r, depth, event, parsed);
                                  }),
                    r);
    } catch (const unreadable& x) {
        return "cannot read the record " + o.replay + ": " + x.what();
    } catch (const std::exception& x) {
        return "cannot replay " + o.replay + ": " + x.what();
    }
    o.adapter = recorded.adapter;
    o.seeded = true;
    o.seed = recorded.seed;
    o.game_clock = recorded.game_clock;
    return "";
}

} // namespace tk
