// The table of a tournament, made from the battles' result lines: per tronk
// its battles, wins, draws and losses, its score with a 95% interval, mean
// place, mean passes survived and errors; after duels the cross table; on
// request ratings fitted to every pairwise outcome, and a picture.
//
// A win is being the only tronk left; tronks that share the end (still
// running at a time-out, or destroyed in the same pass as the last others)
// draw; the others lose. The score is (wins + draws / 2) / battles, so the two
// cells of a pair in the cross table add up to 100%. A battle is its version,
// seed, settings and programs: one seen twice is counted once. Battles of
// different settings make no table unless that is meant (--mixed).
#include "outside.h"
#include "tronk.h"

#include "pc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tk {

namespace {

using nlohmann::json;

constexpr double Z95 = 1.959963985;    // normal quantile of a two-sided 95% interval
constexpr int DUEL = 2;                // tronks of a duel
constexpr int NAME_COLUMN = 16;        // the narrowest column of names
constexpr std::size_t MAX_CROSS = 30;  // tronks of the widest cross table shown
constexpr std::size_t MAX_RATED = 300; // tronks of the largest league rated (a fit of n
                                       // tronks holds n x n numbers and inverts them)

// What must be equal for battles to make one table, as the result line names it.
constexpr const char* COMPARED[] = {"version",    "adapter", "time_limit",
                                    "end_number", "sound",   "clock"};

// One tronk's record over the battles: a tronk is its name and checksum.
struct standing {
    std::string name;
    int chksum = 0;
    std::string file; // the first file it came from
    long battles = 0, wins = 0, draws = 0, losses = 0, errors = 0;
    long long places = 0, survived = 0; // sums
    double points() const { return static_cast<double>(wins) + static_cast<double>(draws) / 2; }
    double score() const { return battles > 0 ? points() / static_cast<double>(battles) : 0.0; }
    double mean_place() const { return static_cast<double>(places) / std::max(battles, 1L); }
    double mean_passes() const { return static_cast<double>(survived) / std::max(battles, 1L); }
};

std::string key_of(const std::string& name, int chksum) {
    return name + "/" + std::to_string(chksum);
}

// The board of tronks in the order first seen, found by name and checksum.
struct board {
    std::vector<standing> rows;
    std::map<std::string, std::size_t> index;

    std::size_t at(const tronk_summary& t) {
        const auto [it, added] = index.try_emplace(key_of(t.name, t.chksum), rows.size());
        if (added) rows.push_back({t.name, t.chksum, ""});
        return it->second;
    }
};

// The file of the program that tronk `t` of battle `r` came from, "" when unknown.
std::string file_of(const battle_record& r, const tronk_summary& t) {
    for (const auto& [file, name, chksum] : r.programs)
        if (name == t.name && chksum == t.chksum) return file;
    return "";
}

// 1 for a win, 1/2 for a draw, 0 for a loss: by place, the best shared or not.
double points_of(const battle_summary& b, const tronk_summary& t) {
    int best = std::numeric_limits<int>::max(), sharing = 0;
    for (const tronk_summary& o : b.tronks)
        best = std::min(best, o.place);
    for (const tronk_summary& o : b.tronks)
        sharing += o.place == best;
    if (t.place != best) return 0;
    return sharing == 1 ? 1 : 0.5;
}

void count(standing& s, const battle_summary& b, const tronk_summary& t) {
    const double p = points_of(b, t);
    ++s.battles;
    s.wins += p == 1;
    s.draws += p == 0.5;
    s.losses += p == 0;
    s.errors += t.counts.failed;
    s.places += t.place;
    s.survived += t.survived;
}

// The 95% Wilson score interval of a score `p` over `n` battles.
void wilson(double p, long battles, double* low, double* high) {
    *low = *high = 0;
    if (battles <= 0) return;
    const double n = static_cast<double>(battles), z2 = Z95 * Z95;
    const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
    const double half = Z95 * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n);
    *low = std::max(0.0, centre - half);
    *high = std::min(1.0, centre + half);
}

// By score, then mean place, then mean passes; otherwise in the order first seen.
void rank(std::vector<standing>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const standing& a, const standing& b) {
        if (a.score() != b.score()) return a.score() > b.score();
        if (a.mean_place() != b.mean_place()) return a.mean_place() < b.mean_place();
        return a.mean_passes() > b.mean_passes();
    });
}

// How many tronks share each name, and each name and file (a merge may bring
// tens of thousands of tronks).
struct sharing {
    std::unordered_map<std::string, long> named, filed;
    explicit sharing(const std::vector<standing>& rows) {
        for (const standing& o : rows) {
            ++named[o.name];
            ++filed[o.name + '\n' + o.file];
        }
    }
};

// A tronk's name; where another tronk has the same name, the file it came
// from, or with its checksum when the files do not tell them apart either.
std::string shown_name(const sharing& same, const standing& s) {
    if (same.named.at(s.name) == 1) return s.name;
    if (same.filed.at(s.name + '\n' + s.file) == 1 && !s.file.empty()) return s.file;
    return s.name + "#" + std::to_string(s.chksum);
}

// ---- Battles that make one table ----

// "time limit 300" of a compared setting, as the heading shows it.
std::string setting_text(const std::string& key, const json& value) {
    std::string name = key;
    std::replace(name.begin(), name.end(), '_', ' ');
    if (value.is_boolean()) return name + (value.get<bool>() ? " on" : " off");
    return name + " " + (value.is_string() ? value.get<std::string>() : value.dump());
}

// Battles of other settings than the first are refused unless `mixed`;
// returns the heading's list of the settings.
std::string settings_line(const std::vector<const battle_record*>& all, bool mixed) {
    std::string line;
    for (std::size_t k = 0; k < std::size(COMPARED); ++k) {
        std::vector<std::string> values;
        for (const battle_record* r : all) {
            const std::string& v = r->settings[k];
            if (std::find(values.begin(), values.end(), v) != values.end()) continue;
            if (!values.empty() && !mixed)
                refuse_start("the battles differ in their settings: " + values[0] + " (" +
                             all[0]->where + "), " + v + " (" + r->where +
                             "); --mixed makes one table of them all the same");
            values.push_back(v);
        }
        // "time limit 300 or 30": the name once, then each value
        for (std::size_t i = 0; i < values.size(); ++i)
            line += i == 0 ? (line.empty() ? "" : ", ") + values[i]
                           : " or " + values[i].substr(values[i].rfind(' ') + 1);
    }
    return line;
}

// The battles, each counted once; how many were dropped is said.
std::vector<const battle_record*> distinct(const std::vector<battle_record>& all) {
    std::set<std::string> seen;
    std::vector<const battle_record*> kept;
    for (const battle_record& r : all)
        if (seen.insert(r.identity).second) kept.push_back(&r);
    if (kept.size() < all.size())
        std::fprintf(stderr, "run: %zu duplicate battle%s counted once\n", all.size() - kept.size(),
                     all.size() - kept.size() == 1 ? "" : "s");
    return kept;
}

// ---- Printing ----

struct ranking {
    std::vector<standing> rows;     // by rank
    std::vector<std::string> names; // shown, by rank
    std::vector<rating> ratings;    // by rank, when asked for
    int width = NAME_COLUMN;
    std::unordered_map<std::string, std::size_t> rank_of; // by name and checksum
};

// Index of the tronk in the ranked rows.
std::size_t ranked(const ranking& t, const tronk_summary& s) {
    return t.rank_of.at(key_of(s.name, s.chksum));
}

std::vector<rating> fit(const ranking& t, const std::vector<const battle_record*>& all) {
    league l;
    l.met.assign(t.rows.size(), std::vector<double>(t.rows.size(), 0.0));
    l.points = l.met;
    for (const battle_record* r : all)
        for (const tronk_summary& a : r->battle.tronks)
            for (const tronk_summary& b : r->battle.tronks) {
                if (&a >= &b) continue;
                const double p = a.place < b.place ? 1 : a.place == b.place ? 0.5 : 0;
                add_meeting(l, ranked(t, a), ranked(t, b), p);
            }
    return fit_ratings(l);
}

void print_heading(const ranking& t, bool ratings) {
    pc::printf("%4s %-*s %7s %6s %6s %6s %7s %16s %10s %11s %6s", "Rank", t.width, "Tronk",
               "Battles", "Wins", "Draws", "Losses", "Score", "95% interval", "Mean place",
               "Mean passes", "Errors");
    if (ratings) pc::printf(" %6s %13s", "Rating", "95% interval");
    pc::printf("\n");
}

void print_row(const ranking& t, std::size_t i) {
    const standing& s = t.rows[i];
    double low = 0, high = 0;
    wilson(s.score(), s.battles, &low, &high);
    pc::printf("%4zu %-*s %7ld %6ld %6ld %6ld %6.1f%% %6.1f%% - %5.1f%% %10.2f %11.1f %6ld", i + 1,
               t.width, t.names[i].c_str(), s.battles, s.wins, s.draws, s.losses, 100 * s.score(),
               100 * low, 100 * high, s.mean_place(), s.mean_passes(), s.errors);
    if (!t.ratings.empty())
        pc::printf(" %6.0f %5.0f - %5.0f", t.ratings[i].elo, t.ratings[i].low, t.ratings[i].high);
    pc::printf("\n");
}

// Score of each row against each column over the duels; NaN where they never met.
std::vector<std::vector<double>> cross_of(const ranking& t,
                                          const std::vector<const battle_record*>& all) {
    const std::size_t n = t.rows.size();
    std::vector<std::vector<double>> points(n, std::vector<double>(n)), met = points;
    for (const battle_record* r : all) {
        const battle_summary& b = r->battle;
        const std::size_t x = ranked(t, b.tronks[0]), y = ranked(t, b.tronks[1]);
        met[x][y] += 1;
        met[y][x] += 1;
        points[x][y] += points_of(b, b.tronks[0]);
        points[y][x] += points_of(b, b.tronks[1]);
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            points[i][j] =
                met[i][j] > 0 ? points[i][j] / met[i][j] : std::numeric_limits<double>::quiet_NaN();
    return points;
}

void print_cross(const ranking& t, const std::vector<std::vector<double>>& c) {
    pc::printf("\nScore, row against column:\n%*s", t.width + 5, "");
    for (std::size_t j = 0; j < t.rows.size(); ++j)
        pc::printf(" %6zu", j + 1);
    pc::printf("\n");
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        pc::printf("%4zu %-*s", i + 1, t.width, t.names[i].c_str());
        for (std::size_t j = 0; j < t.rows.size(); ++j)
            if (std::isnan(c[i][j]))
                pc::printf(" %6s", "-");
            else
                pc::printf(" %5.1f%%", 100 * c[i][j]);
        pc::printf("\n");
    }
}

bool all_duels(const std::vector<const battle_record*>& all, std::size_t tronks) {
    return tronks > DUEL && std::all_of(all.begin(), all.end(), [](const battle_record* r) {
               return r->battle.tronks.size() == DUEL;
           });
}

plot_data picture(const ranking& t, std::size_t battles) {
    plot_data d;
    d.title = std::to_string(battles) + " battle" + (battles == 1 ? "" : "s") +
              ": score with its 95% interval";
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        double low = 0, high = 0;
        wilson(t.rows[i].score(), t.rows[i].battles, &low, &high);
        d.ranking.push_back({t.names[i], t.rows[i].score(), low, high});
    }
    return d;
}

ranking table_of(const std::vector<const battle_record*>& all) {
    board b;
    for (const battle_record* r : all)
        for (const tronk_summary& t : r->battle.tronks) {
            standing& s = b.rows[b.at(t)];
            count(s, r->battle, t);
            if (s.file.empty()) s.file = file_of(*r, t);
        }
    ranking t;
    t.rows = std::move(b.rows);
    rank(t.rows);
    const sharing same(t.rows);
    for (const standing& s : t.rows) {
        t.rank_of[key_of(s.name, s.chksum)] = t.names.size();
        t.names.push_back(shown_name(same, s));
        t.width = std::max(t.width, static_cast<int>(t.names.back().size()));
    }
    return t;
}

// The bytes of a file's or tronk's name as the result line writes them by its
// rule (a line of a version that wrote names raw holds the bytes themselves).
std::string bytes_of(const json& text, text_rule rule) {
    std::string bytes;
    if (!json_bytes(text.get<std::string>(), rule, &bytes)) bytes = text.get<std::string>();
    return bytes;
}

// The battle that the parsed result line `j` tells; false when it tells none.
bool record_from(const json& j, battle_record* r) {
    battle_record out;
    try {
        if (!summary_from(j, &out.battle)) return false;
        json settings = j.at("settings");
        settings["version"] = j.at("version");
        for (const char* key : COMPARED)
            out.settings.push_back(setting_text(key, settings.at(key)));
        json programs = json::array();
        const text_rule rule = text_rule_in(j);
        for (const json& p : j.at("programs")) {
            out.programs.push_back({bytes_of(p.at("file"), rule), bytes_of(p.at("name"), rule),
                                    p.at("checksum").get<int>()});
            // the same battle is the same whichever rule its line was written by
            programs.push_back({json_text(out.programs.back().name), p.at("checksum")});
        }
        out.identity =
            json{{"seed", j.at("seed")}, {"settings", settings}, {"programs", programs}}.dump();
    } catch (const json::exception&) {
        return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
    *r = std::move(out);
    return true;
}

} // namespace

bool read_record(const std::string& line, battle_record* r) {
    try {
        return record_from(parse_outside(line), r);
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// The game's own line needs no bound against outside data, whose parser pays
// a callback for every value.
bool read_own_record(const std::string& line, battle_record* r) {
    const json j = json::parse(line, nullptr, false);
    return !j.is_discarded() && record_from(j, r);
}

int print_standings(const std::vector<battle_record>& records, const table_options& o) {
    const std::vector<const battle_record*> all = distinct(records);
    const std::string settings = settings_line(all, o.mixed);
    ranking t = table_of(all);
    const bool rated = o.ratings && !t.rows.empty() && t.rows.size() <= MAX_RATED;
    if (rated) t.ratings = fit(t, all);
    pc::printf("\n%zu battle%s.\n", all.size(), all.size() == 1 ? "" : "s");
    if (!settings.empty()) pc::printf("Settings: %s.\n", settings.c_str());
    print_heading(t, rated);
    for (std::size_t i = 0; i < t.rows.size(); ++i)
        print_row(t, i);
    plot_data d = picture(t, all.size());
    if (o.ratings && !rated)
        pc::printf("\nNo ratings: %zu tronks are more than the %zu it fits.\n", t.rows.size(),
                   MAX_RATED);
    if (all_duels(all, t.rows.size()) && t.rows.size() > MAX_CROSS) {
        pc::printf("\nNo cross table: %zu tronks are more than the %zu it shows.\n", t.rows.size(),
                   MAX_CROSS);
    } else if (all_duels(all, t.rows.size())) {
        d.cross = cross_of(t, all);
        print_cross(t, d.cross);
    }
    if (!o.plot.empty() && !write_plot(o.plot, d)) return EXIT_SCREENSHOT_FAILED;
    return EXIT_FOUGHT;
}

} // namespace tk
