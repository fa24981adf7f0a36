// Tournaments: many headless battles of the same programs (--battles) or of
// every pair of them (--duels), fought on worker processes from consecutive
// seeds, and their table. Every battle is a pure function of its programs,
// seed and settings, so the table is the same whatever the number of
// workers, and result lines from several machines merge into it (--merge).
// Workers are handed the battles one at a time as each becomes free, and
// send back only what happened; the parent appends the result lines and
// counts the battles in the score table, in batches, in the battles' order.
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

bool scores_elsewhere = false;

namespace {

// ---- The battles and their workers ----

constexpr int BAR_WIDTH = 30;          // characters of the progress bar
constexpr std::size_t REPORTS = 65536; // bytes read from a worker at a time
constexpr std::size_t BATCH = 256;     // battles counted in tkscore in one update, at most
constexpr double BATCH_SECONDS = 1;    // and at least this often while battles come in

// One battle of the tournament: which programs (by index) and its seed.
struct job {
    std::vector<int> programs;
    unsigned seed = 0;
};

// What a worker reports of one battle, its result line read once as it arrives.
struct outcome {
    int status = EXIT_FOUGHT;
    std::string line; // the result line
    bool done = false;
    bool readable = false; // the line read as a result line into `record`
    battle_record record;
};

std::vector<job> plan_battles(const run_options& o, int programs, unsigned first) {
    std::vector<job> jobs;
    std::vector<int> all(static_cast<std::size_t>(programs));
    for (int i = 0; i < programs; ++i)
        all[static_cast<std::size_t>(i)] = i;
    for (unsigned k = 0; k < o.battles; ++k)
        jobs.push_back({all, first + k});
    // Each seed in both slot orders: the first slot's small edge cancels out.
    for (int a = 0; a < programs; ++a)
        for (int b = a + 1; b < programs; ++b)
            for (unsigned k = 0; k < o.duels; ++k)
                jobs.push_back({k % 2 == 0 ? std::vector{a, b} : std::vector{b, a}, first + k / 2});
    return jobs;
}

// Without a count shared with them, one worker takes every battle.
unsigned workers_for(const run_options& o, std::size_t jobs, const pc::SharedCount& next) {
    unsigned j = o.jobs != 0 ? o.jobs : std::max(1U, std::thread::hardware_concurrency());
    if (!next.shared()) j = 1;
    return static_cast<unsigned>(std::min<std::size_t>(j, std::max<std::size_t>(jobs, 1)));
}

// A worker: fights the next job not yet taken, and the next, ..., and sends
// "index status line" for each; the transcript of its battles is kept from
// standard output, and the parent counts them in tkscore. A battle that
// cannot start ends the worker, whose battles are then missing.
int fight_jobs(const run_options& o, const std::vector<program_text>& texts,
               const std::vector<job>& jobs, pc::SharedCount& next, int fd) try {
    pc::detach_stdin();
    pc::capture_transcript(true);
    scores_elsewhere = true;
    for (std::size_t i; !pc::stop_asked() && (i = next.take()) < jobs.size();) {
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

// A battle's tronks in slot order as the score table counts them: each slot's
// program, and whether a tronk of that program was still running.
std::vector<counted_tronk> tronks_of(const outcome& done) {
    std::vector<counted_tronk> slots;
    if (!done.readable) return slots;
    const battle_record& r = done.record;
    std::vector<bool> used(r.battle.tronks.size());
    for (const battle_record::program& p : r.programs) {
        counted_tronk c{p.name, p.chksum, false};
        for (std::size_t t = 0; t < used.size(); ++t) {
            const tronk_summary& s = r.battle.tronks[t];
            if (used[t] || s.name != p.name || s.chksum != p.chksum) continue;
            used[t] = true;
            c.won = s.won;
            break;
        }
        slots.push_back(c);
    }
    return slots;
}

// The battles done, counted in tkscore in the order of the jobs: a batch is
// the done battles that follow the last one counted, written when it is
// large or old enough, and at the end whatever is done.
struct score_batches {
    std::size_t counted = 0; // jobs before this one are counted (or missing, at the end)
    std::vector<std::vector<counted_tronk>> batch;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool saved = true;

    void flush() {
        saved = count_battles(batch) && saved;
        batch.clear();
        since = std::chrono::steady_clock::now();
    }
    void take(const std::vector<outcome>& out, bool at_end) {
        for (; counted < out.size() && (out[counted].done || at_end); ++counted)
            if (out[counted].done) batch.push_back(tronks_of(out[counted]));
        const std::chrono::duration<double> age = std::chrono::steady_clock::now() - since;
        if (batch.size() >= BATCH || (!batch.empty() && (at_end || age.count() >= BATCH_SECONDS)))
            flush();
    }
};

// One arrived report; false when it is no report.
bool take_report(const std::string& text, std::vector<outcome>& out) {
    std::size_t a = text.find(' '), b = text.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    std::size_t i = std::stoul(text.substr(0, a));
    if (i >= out.size()) return false;
    outcome& o = out[i];
    o = {std::stoi(text.substr(a + 1, b - a - 1)), text.substr(b + 1), true, false, {}};
    o.readable = read_own_record(o.line, &o.record);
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
                    score_batches& scores, int* stopped_by) {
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
        scores.take(out, false);
    }
    pc::release_interrupts(fds.back());
    fds.pop_back();
    return status;
}

// Status of the tournament: lost scores first, then lost results, then lost battles.
int tournament_status(int collected, bool scores_saved, const std::vector<outcome>& out) {
    bool missing = false;
    for (const outcome& r : out)
        missing = missing || !r.done;
    if (!scores_saved) return EXIT_SCORES_NOT_SAVED;
    if (collected != EXIT_FOUGHT) return collected;
    return missing ? EXIT_BATTLES_MISSING : EXIT_FOUGHT;
}

int fight_all(const run_options& o, const std::vector<program_text>& texts,
              const std::vector<job>& jobs) {
    pc::SharedCount next;
    const unsigned n = workers_for(o, jobs.size(), next);
    pc::capture_transcript(false); // the transcript so far goes out once, not from every worker
    std::fflush(nullptr);
    const std::vector<pc::Worker> workers = pc::start_workers(
        n, [&](unsigned, int fd) { return fight_jobs(o, texts, jobs, next, fd); });
    std::vector<int> fds;
    for (const pc::Worker& w : workers)
        fds.push_back(w.fd);
    std::vector<outcome> out(jobs.size());
    int stopped_by = 0;
    score_batches scores;
    const int collected = collect_reports(o, fds, out, scores, &stopped_by);
    for (const pc::Worker& w : workers)
        pc::wait_worker(w);
    pc::end_workers();
    scores.take(out, true);
    std::vector<battle_record> done;
    for (outcome& r : out)
        if (r.done && r.readable) done.push_back(std::move(r.record));
    const int shown = print_standings(done, o.table);
    if (stopped_by != 0) {
        std::fprintf(stderr, "run: stopped by %s: %zu of %zu battles were fought\n",
                     strsignal(stopped_by), done.size(), jobs.size());
        return scores.saved ? EXIT_INTERRUPTED : EXIT_SCORES_NOT_SAVED;
    }
    int status = tournament_status(collected, scores.saved, out);
    if (status == EXIT_BATTLES_MISSING)
        std::fprintf(stderr, "run: %zu of %zu battles were not fought\n", jobs.size() - done.size(),
                     jobs.size());
    return status == EXIT_FOUGHT ? shown : status;
}

// A result line of ten tronks takes a few thousand bytes: a longer line is
// no result line, and is not kept whole while it is read.
constexpr std::size_t MAX_RESULT_LINE = std::size_t{1} << 20;

// Line n of a results file into `all`, or said to be left out.
void take_line(const std::string& file, long n, const std::string& line, bool whole,
               std::vector<battle_record>& all) {
    battle_record b;
    if (whole && read_record(line, &b)) {
        b.where = file + " line " + std::to_string(n);
        all.push_back(std::move(b));
    } else if (!line.empty())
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
std::string read_file_lines(const std::string& file, std::vector<battle_record>& all) {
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
    if (o.duels > 0)
        pc::printf("\nTournament: %zu duels, %u of each pair, seeds %u to %u, each in both slot "
                   "orders%s\n",
                   jobs.size(), o.duels, first, first + (o.duels - 1) / 2,
                   o.duels % 2 == 0 ? "" : " (the last in one)");
    else
        pc::printf("\nTournament: %zu battles, seeds %u to %u\n", jobs.size(), first,
                   first + o.battles - 1);
    return fight_all(o, texts, jobs);
}

int merge_results(const run_options& o) {
    std::vector<battle_record> all;
    for (const std::string& f : o.files)
        if (const std::string why = read_file_lines(f, all); !why.empty())
            refuse_start("cannot read the result file " + f + ": " + why);
    return print_standings(all, o.table);
}

} // namespace tk
