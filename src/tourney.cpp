// Tournaments: many headless battles of the same programs (--battles) or of
// every pair of them (--duels), fought on worker processes from consecutive
// seeds, and their table. Every battle is a pure function of its programs,
// seed and settings, so the table is the same whatever the number of
// workers, and result lines from several machines merge into it (--merge).
// The table gives per tronk its battles, wins, win rate with a 95% Wilson
// interval, mean place, mean passes survived and errors, ranked by win rate;
// when every battle was a duel, also the cross board of win rates.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pc.h"
#include "tronk.h"

namespace tk {
namespace {

// ---- The battles and their workers ----

constexpr int BAR_WIDTH = 30;          // characters of the progress bar
constexpr std::size_t REPORTS = 65536; // bytes read from a worker at a time

// One battle of the tournament: which programs (by index) and its seed.
struct job {
    std::vector<int> programs;
    unsigned seed = 0;
};

// What a worker reports of one battle.
struct outcome {
    int status = EXIT_FOUGHT;
    std::string line; // the result line
    bool done = false;
};

std::vector<job> plan_battles(const run_options& o, int programs, unsigned first) {
    std::vector<job> jobs;
    std::vector<int> all(static_cast<std::size_t>(programs));
    for (int i = 0; i < programs; ++i)
        all[static_cast<std::size_t>(i)] = i;
    for (unsigned k = 0; k < o.battles; ++k)
        jobs.push_back({all, first + k});
    for (int a = 0; a < programs; ++a)
        for (int b = a + 1; b < programs; ++b)
            for (unsigned k = 0; k < o.duels; ++k)
                jobs.push_back({{a, b}, first + k});
    return jobs;
}

unsigned workers_for(const run_options& o, std::size_t jobs) {
    unsigned j = o.jobs != 0 ? o.jobs : std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>(j, std::max<std::size_t>(jobs, 1)));
}

// A worker: fights the jobs w, w + step, ... and sends "index status line"
// for each; the transcript of its battles is kept from standard output. A
// battle that cannot start ends the worker, whose battles are then missing.
int fight_jobs(const run_options& o, const std::vector<program_text>& texts,
               const std::vector<job>& jobs, std::size_t w, std::size_t step, int fd) try {
    pc::detach_stdin();
    pc::capture_transcript(true);
    for (std::size_t i = w; i < jobs.size() && !pc::stop_asked(); i += step) {
        std::vector<program_text> these;
        for (int p : jobs[i].programs)
            these.push_back(texts[static_cast<std::size_t>(p)]);
        const int status = fight_once(o, these, jobs[i].seed);
        pc::take_transcript();
        const std::string report = std::to_string(i) + " " + std::to_string(status) + " " +
                                   result_line(last_setup, last_battle) + "\n";
        if (pc::write(fd, report.data(), report.size()) != static_cast<long>(report.size()))
            break; // the parent has gone
    }
    return EXIT_FOUGHT;
} catch (const refusal& r) {
    return refused(r);
}

// Battles done, their rate and the time left, redrawn in place on a terminal.
struct progress {
    std::size_t total = 0, done = 0;
    bool shown = pc::stderr_is_terminal();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    void step() {
        ++done;
        if (!shown) return;
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs : 0.0;
        const int filled = static_cast<int>(BAR_WIDTH * done / std::max<std::size_t>(total, 1));
        const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0.0;
        std::fprintf(stderr, "\r[%-*.*s] %zu/%zu battles  %.1f/s  %.0f s left ", BAR_WIDTH, filled,
                     "##############################", done, total, rate, left);
        if (done == total) std::fprintf(stderr, "\n");
    }
};

// One arrived report; false when it is no report.
bool take_report(const std::string& text, std::vector<outcome>& out) {
    std::size_t a = text.find(' '), b = text.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    std::size_t i = std::stoul(text.substr(0, a));
    if (i >= out.size()) return false;
    out[i] = {std::stoi(text.substr(a + 1, b - a - 1)), text.substr(b + 1), true};
    return true;
}

// The whole reports in `pending`, taken out of it, each result line appended
// to the results file at once; false when one of those lines was lost.
bool take_reports(const run_options& o, std::string& pending, std::vector<outcome>& out,
                  progress& bar) {
    bool saved = true;
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string report = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!take_report(report, out)) continue;
        bar.step();
        const std::size_t i = std::stoul(report.substr(0, report.find(' ')));
        if (!o.results.empty() && !append_result(o.results, out[i].line)) saved = false;
    }
    return saved;
}

// The reports of every worker as they come; a worker's pipe is closed, and
// left out of the wait, once it has ended.
// Ctrl-C, a kill or a hang-up meanwhile (its number in `stopped_by`) asks
// the workers to stop after the battle each is fighting, whose reports are
// still taken.
int collect_reports(const run_options& o, std::vector<int>& fds, std::vector<outcome>& out,
                    int* stopped_by) {
    progress bar;
    bar.total = out.size();
    std::vector<std::string> pending(fds.size());
    int status = EXIT_FOUGHT;
    const std::size_t signals = fds.size();
    fds.push_back(pc::interrupt_fd());
    for (std::size_t open = signals; open > 0;) {
        for (std::size_t w : pc::wait_for_input(fds)) {
            if (w == signals) {
                *stopped_by = pc::interrupt_signal(fds[w]);
                pc::stop_workers();
                continue;
            }
            char buf[REPORTS];
            const long n = pc::read(fds[w], buf, sizeof buf);
            if (n <= 0) {
                pc::close(fds[w]);
                fds[w] = -1;
                --open;
                continue;
            }
            pending[w].append(buf, static_cast<std::size_t>(n));
            if (!take_reports(o, pending[w], out, bar)) status = EXIT_RESULTS_NOT_SAVED;
        }
    }
    pc::release_interrupts(fds.back());
    fds.pop_back();
    return status;
}

// Status of the tournament: lost scores first, then lost results, then lost battles.
int tournament_status(int collected, const std::vector<outcome>& out) {
    bool scores = false, missing = false;
    for (const outcome& r : out) {
        scores = scores || r.status == EXIT_SCORES_NOT_SAVED;
        missing = missing || !r.done;
    }
    if (scores) return EXIT_SCORES_NOT_SAVED;
    if (collected != EXIT_FOUGHT) return collected;
    return missing ? EXIT_BATTLES_MISSING : EXIT_FOUGHT;
}

int fight_all(const run_options& o, const std::vector<program_text>& texts,
              const std::vector<job>& jobs) {
    const unsigned n = workers_for(o, jobs.size());
    pc::capture_transcript(false); // the transcript so far goes out once, not from every worker
    std::fflush(nullptr);
    const std::vector<pc::Worker> workers = pc::start_workers(
        n, [&](unsigned w, int fd) { return fight_jobs(o, texts, jobs, w, n, fd); });
    std::vector<int> fds;
    for (const pc::Worker& w : workers)
        fds.push_back(w.fd);
    std::vector<outcome> out(jobs.size());
    int stopped_by = 0;
    const int collected = collect_reports(o, fds, out, &stopped_by);
    for (const pc::Worker& w : workers)
        pc::wait_worker(w);
    pc::end_workers();
    std::vector<battle_summary> done;
    for (const outcome& r : out)
        if (battle_summary b; r.done && read_result(r.line, &b)) done.push_back(std::move(b));
    print_tournament(done);
    if (stopped_by != 0) {
        std::fprintf(stderr, "run: stopped by %s: %zu of %zu battles were fought\n",
                     strsignal(stopped_by), done.size(), jobs.size());
        return EXIT_INTERRUPTED;
    }
    const int status = tournament_status(collected, out);
    if (status == EXIT_BATTLES_MISSING)
        std::fprintf(stderr, "run: %zu of %zu battles were not fought\n", jobs.size() - done.size(),
                     jobs.size());
    return status;
}

// A result line of ten tronks takes a few thousand bytes: a longer line is
// no result line, and is not kept whole while it is read.
constexpr std::size_t MAX_RESULT_LINE = std::size_t{1} << 20;

// Line n of a results file into `all`, or said to be left out.
void take_line(const std::string& file, long n, const std::string& line, bool whole,
               std::vector<battle_summary>& all) {
    battle_summary b;
    if (whole && read_result(line, &b))
        all.push_back(std::move(b));
    else if (!line.empty())
        std::fprintf(stderr, "run: %s line %ld is no result line, left out\n", file.c_str(), n);
}

// Opens a results file: a plain file only, since a pipe or a device could
// block the run or never end. "" or why it cannot be read.
std::string open_results(const std::string& file, int* fd) {
    *fd = pc::open(file.c_str(), pc::Open::read_only | pc::Open::binary | pc::Open::nonblock);
    pc::FileInfo info;
    if (*fd < 0) return std::strerror(errno);
    if (pc::file_info(*fd, info) == 0 && info.regular) return "";
    const std::string why = info.folder ? std::strerror(EISDIR) : "not a regular file";
    pc::close(*fd);
    return why;
}

// The result lines of one file added to `all`; "" or why it cannot be read.
std::string read_file_lines(const std::string& file, std::vector<battle_summary>& all) {
    int fd = -1;
    if (std::string why = open_results(file, &fd); !why.empty()) return why;
    std::string line;
    bool whole = true; // the line so far is all there is of it
    long n = 0, got = 0;
    char buf[REPORTS];
    while ((got = pc::read(fd, buf, sizeof buf)) > 0)
        for (long i = 0; i < got; ++i) {
            if (buf[i] != '\n') {
                whole = whole && line.size() < MAX_RESULT_LINE;
                if (whole) line += buf[i];
                continue;
            }
            take_line(file, ++n, line, whole, all);
            line.clear();
            whole = true;
        }
    const std::string why = got < 0 ? std::strerror(errno) : "";
    pc::close(fd);
    if (!line.empty()) take_line(file, ++n, line, whole, all);
    return why;
}

// ---- The tournament table ----

constexpr double Z95 = 1.959963985;   // normal quantile of a two-sided 95% interval
constexpr int DUEL = 2;               // tronks of a duel
constexpr std::size_t MAX_CROSS = 30; // tronks of the widest cross table shown

// One tronk's record over the battles: a tronk is its name and checksum.
struct standing {
    std::string name;
    int chksum = 0;
    long battles = 0, wins = 0, errors = 0;
    long long places = 0, survived = 0; // sums
};

std::string key_of(const std::string& name, int chksum) {
    return name + "/" + std::to_string(chksum);
}

// The tronks of a tournament, found by name and checksum through a hash map
// (a merge may bring tens of thousands), and how many share each name.
struct board_index {
    std::unordered_map<std::string, std::size_t> at;
    std::unordered_map<std::string, long> named;
};

// Index of the tronk in `board`, added at its end when new.
std::size_t index_of(std::vector<standing>& board, board_index& index, const tronk_summary& t) {
    const auto [it, added] = index.at.try_emplace(key_of(t.name, t.chksum), board.size());
    if (added) {
        board.push_back({t.name, t.chksum});
        ++index.named[t.name];
    }
    return it->second;
}

// The index of `board` as it is ordered now.
board_index index_board(const std::vector<standing>& board) {
    board_index index;
    for (std::size_t i = 0; i < board.size(); ++i) {
        index.at[key_of(board[i].name, board[i].chksum)] = i;
        ++index.named[board[i].name];
    }
    return index;
}

void count_in(standing& s, const tronk_summary& t) {
    ++s.battles;
    s.wins += t.won;
    s.errors += t.counts.failed;
    s.places += t.place;
    s.survived += t.survived;
}

double win_rate(long wins, long battles) {
    return battles > 0 ? static_cast<double>(wins) / static_cast<double>(battles) : 0.0;
}

// The 95% Wilson score interval of `wins` in `battles`.
void wilson(long wins, long battles, double* low, double* high) {
    *low = *high = 0;
    if (battles <= 0) return;
    const double n = static_cast<double>(battles), p = win_rate(wins, battles), z2 = Z95 * Z95;
    const double centre = (p + z2 / (2 * n)) / (1 + z2 / n);
    const double half = Z95 * std::sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / (1 + z2 / n);
    *low = std::max(0.0, centre - half);
    *high = std::min(1.0, centre + half);
}

// A tronk's name, with its checksum when another tronk of the board has the same name.
std::string shown_name(const board_index& index, const standing& s) {
    return index.named.at(s.name) > 1 ? s.name + "#" + std::to_string(s.chksum) : s.name;
}

void print_row(const std::vector<standing>& board, const board_index& index, std::size_t rank) {
    const standing& s = board[rank];
    double low = 0, high = 0;
    wilson(s.wins, s.battles, &low, &high);
    const double n = static_cast<double>(std::max(s.battles, 1L));
    pc::printf("%4zu %-16s %7ld %6ld %7.1f%% %6.1f%% - %5.1f%% %10.2f %11.1f %6ld\n", rank + 1,
               shown_name(index, s).c_str(), s.battles, s.wins, 100 * win_rate(s.wins, s.battles),
               100 * low, 100 * high, static_cast<double>(s.places) / n,
               static_cast<double>(s.survived) / n, s.errors);
}

// wins[row][column] and battles[row][column] of the duels, by rank.
struct cross {
    std::vector<std::vector<long>> wins, battles;
};

cross duels_of(std::vector<standing>& board, board_index& index,
               const std::vector<battle_summary>& all) {
    const std::size_t n = board.size();
    cross c{std::vector(n, std::vector<long>(n)), std::vector(n, std::vector<long>(n))};
    for (const battle_summary& b : all) {
        const std::size_t x = index_of(board, index, b.tronks[0]);
        const std::size_t y = index_of(board, index, b.tronks[1]);
        ++c.battles[x][y];
        ++c.battles[y][x];
        c.wins[x][y] += b.tronks[0].won;
        c.wins[y][x] += b.tronks[1].won;
    }
    return c;
}

void print_cross(std::vector<standing>& board, board_index& index,
                 const std::vector<battle_summary>& all) {
    if (board.size() > MAX_CROSS) {
        pc::printf("\nNo cross table: %zu tronks are more than the %zu it shows.\n", board.size(),
                   MAX_CROSS);
        return;
    }
    const cross c = duels_of(board, index, all);
    pc::printf("\nWin rate, row against column:\n%-21s", "");
    for (std::size_t j = 0; j < board.size(); ++j)
        pc::printf(" %6zu", j + 1);
    pc::printf("\n");
    for (std::size_t i = 0; i < board.size(); ++i) {
        pc::printf("%4zu %-16s", i + 1, shown_name(index, board[i]).c_str());
        for (std::size_t j = 0; j < board.size(); ++j)
            if (c.battles[i][j] == 0)
                pc::printf(" %6s", "-");
            else
                pc::printf(" %5.1f%%", 100 * win_rate(c.wins[i][j], c.battles[i][j]));
        pc::printf("\n");
    }
}

bool all_duels(const std::vector<battle_summary>& all, std::size_t tronks) {
    return tronks > DUEL && std::all_of(all.begin(), all.end(), [](const battle_summary& b) {
               return b.tronks.size() == DUEL;
           });
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

int run_tournament(const run_options& o) {
    // Every battle's result is held until the table: the plan is bounded first.
    const unsigned long long n = o.files.size(), pairs = n * (n - std::min(n, 1ULL)) / 2;
    const unsigned long long total = o.battles + pairs * o.duels;
    if (total > MAX_TOURNAMENT)
        refuse_start("a tournament of " + std::to_string(total) + " battles: at most " +
                     std::to_string(MAX_TOURNAMENT) + " are fought in one run");
    const std::vector<program_text> texts = read_programs(o);
    const unsigned first = o.seeded ? o.seed : (static_cast<unsigned>(pc::time()) & 0xFFFFu);
    const std::vector<job> jobs = plan_battles(o, static_cast<int>(texts.size()), first);
    const unsigned last = first + std::max(o.battles, o.duels) - 1;
    pc::printf("\nTournament: %zu battles, seeds %u to %u\n", jobs.size(), first, last);
    return fight_all(o, texts, jobs);
}

int merge_results(const std::vector<std::string>& files) {
    std::vector<battle_summary> all;
    for (const std::string& f : files)
        if (const std::string why = read_file_lines(f, all); !why.empty())
            refuse_start("cannot read the result file " + f + ": " + why);
    print_tournament(all);
    return EXIT_FOUGHT;
}

void print_tournament(const std::vector<battle_summary>& all) {
    std::vector<standing> board;
    board_index by_arrival;
    for (const battle_summary& b : all)
        for (const tronk_summary& t : b.tronks)
            count_in(board[index_of(board, by_arrival, t)], t);
    std::stable_sort(board.begin(), board.end(), [](const standing& a, const standing& b) {
        return win_rate(a.wins, a.battles) > win_rate(b.wins, b.battles);
    });
    board_index index = index_board(board);
    pc::printf("\n%zu battle%s.\n", all.size(), all.size() == 1 ? "" : "s");
    pc::printf("%4s %-16s %7s %6s %8s %16s %10s %11s %6s\n", "Rank", "Tronk", "Battles", "Wins",
               "Win rate", "95% interval", "Mean place", "Mean passes", "Errors");
    for (std::size_t i = 0; i < board.size(); ++i)
        print_row(board, index, i);
    if (all_duels(all, board.size())) print_cross(board, index, all);
}

} // namespace tk
