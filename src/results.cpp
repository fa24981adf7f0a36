// Result lines: every battle as one line of JSON (the game's version, what
// shaped the battle, the programs, the ending and every tronk's summary),
// appended to a file with one write so that several writers never mix lines,
// and read back to build a tournament's table from any number of files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "tronk.h"

namespace tk {

battle_setup last_setup{};

namespace {

using nlohmann::json;

constexpr const char* ENDINGS[] = {"destruction", "time-out", "abort"};

json error_of(const tally& t) {
    if (!t.failed) return nullptr;
    return {{"line", t.error_line}, {"message", e[static_cast<int>(t.error)]}};
}

json tronk_json(const tronk_summary& t) {
    const tally& c = t.counts;
    return {{"name", t.name},
            {"checksum", t.chksum},
            {"place", t.place},
            {"won", t.won},
            {"destroyed_at", c.destroyed_at},
            {"error", error_of(c)},
            {"damage", t.damage},
            {"power", t.power},
            {"shells_fired", c.shells_fired},
            {"shells_hit", c.shells_hit},
            {"damage_dealt", c.damage_dealt},
            {"statements", c.statements},
            {"passes_survived", t.survived}};
}

json settings_json(const battle_setup& s) {
    return {{"adapter", s.adapter},
            {"time_limit", s.duration},
            {"end_number", s.end_number},
            {"sound", s.sound},
            {"clock", s.game_clock ? "game" : "wall"}};
}

// The program of slot i: the file it came from, its name and checksum.
json program_json(const battle_setup& s, std::size_t i) {
    return {{"file", i < s.files.size() ? s.files[i] : std::string()},
            {"name", robotdata[i].name},
            {"checksum", robotdata[i].chksum & 0xFF}};
}

tronk_summary tronk_from(const json& j) {
    tronk_summary t;
    t.name = j.at("name").get<std::string>();
    t.chksum = j.at("checksum").get<int>();
    t.place = j.at("place").get<int>();
    t.won = j.at("won").get<bool>();
    t.counts.destroyed_at = j.at("destroyed_at").get<std::int32_t>();
    t.counts.failed = !j.at("error").is_null();
    if (t.counts.failed) t.counts.error_line = j["error"].at("line").get<std::int32_t>();
    t.counts.shells_fired = j.at("shells_fired").get<std::int32_t>();
    t.counts.shells_hit = j.at("shells_hit").get<std::int32_t>();
    t.counts.damage_dealt = j.at("damage_dealt").get<double>();
    t.counts.statements = j.at("statements").get<std::int64_t>();
    t.damage = j.at("damage").get<float>();
    t.power = j.at("power").get<float>();
    t.survived = j.at("passes_survived").get<std::int32_t>();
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

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

std::string result_line(const battle_setup& setup, const battle_summary& b) {
    json j = {{"version", game_version},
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
    const std::string text = line + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int why = errno;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok)
        std::fprintf(stderr, "run: cannot write the result line to %s: %s\n", path.c_str(),
                     std::strerror(why));
    return ok;
}

bool read_result(const std::string& line, battle_summary* b) {
    try {
        const json j = json::parse(line);
        battle_summary r;
        if (!ending_from(j.at("ending").get<std::string>(), &r.ending)) return false;
        r.passes = j.at("passes").get<std::int32_t>();
        for (const json& t : j.at("tronks"))
            r.tronks.push_back(tronk_from(t));
        *b = std::move(r);
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

} // namespace tk
