// Tournaments: many headless battles of the same programs (--battles) or of
// every pair of them (--duels), fought on worker processes from consecutive
// seeds, and the table of how each tronk did. Every battle is a pure function
// of its programs, seed and settings, so the table is the same whatever the
// number of workers, and result lines from several machines merge into it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pc.h"
#include "tronk.h"

namespace tk {

namespace {

constexpr int BAR_WIDTH = 30; // characters of the progress bar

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

std::vector<job> plan(const run_options& o, int programs, unsigned first) {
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

// Writes all of `text` to fd; false when the reader has gone.
bool send(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A worker: fights the jobs w, w + step, ... and sends "index status line"
// for each; the transcript of its battles is kept from standard output.
[[noreturn]] void work(const run_options& o, const std::vector<program_text>& texts,
                       const std::vector<job>& jobs, std::size_t w, std::size_t step, int fd) {
    pc::detach_stdin();
    pc::capture_transcript(true);
    for (std::size_t i = w; i < jobs.size(); i += step) {
        std::vector<program_text> these;
        for (int p : jobs[i].programs)
            these.push_back(texts[static_cast<std::size_t>(p)]);
        const int status = fight_once(o, these, jobs[i].seed);
        pc::take_transcript();
        const std::string line = result_line(last_setup, last_battle);
        if (!send(fd, std::to_string(i) + " " + std::to_string(status) + " " + line + "\n")) break;
    }
    ::close(fd);
    ::_exit(EXIT_FOUGHT);
}

// Battles done, their rate and the time left, redrawn in place on a terminal.
struct progress {
    std::size_t total = 0, done = 0;
    bool shown = ::isatty(STDERR_FILENO) != 0;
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

// The reports of every worker as they come, each result line appended to the
// results file at once.
int collect(const run_options& o, std::vector<int>& fds, std::vector<outcome>& out) {
    progress bar;
    bar.total = out.size();
    std::vector<std::string> pending(fds.size());
    int status = EXIT_FOUGHT;
    for (std::size_t open = fds.size(); open > 0;) {
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        if (::poll(p.data(), p.size(), -1) < 0) continue;
        for (std::size_t w = 0; w < fds.size(); ++w) {
            if (fds[w] < 0 || p[w].revents == 0) continue;
            char buf[65536];
            ssize_t n = ::read(fds[w], buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[w]);
                fds[w] = -1;
                p[w].fd = -1;
                --open;
                continue;
            }
            pending[w].append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending[w].find('\n')) != std::string::npos;) {
                const std::string report = pending[w].substr(0, nl);
                pending[w].erase(0, nl + 1);
                if (!take_report(report, out)) continue;
                bar.step();
                const std::size_t i = std::stoul(report.substr(0, report.find(' ')));
                if (!o.results.empty() && !append_result(o.results, out[i].line))
                    status = EXIT_RESULTS_NOT_SAVED;
            }
        }
    }
    return status;
}

// Status of the tournament: lost scores first, then lost results, then lost battles.
int overall(int collected, const std::vector<outcome>& out) {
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
    std::vector<int> fds;
    std::vector<pid_t> pids;
    for (unsigned w = 0; w < n; ++w) {
        int p[2];
        if (::pipe(p) != 0) break;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            for (int fd : fds)
                ::close(fd);
            work(o, texts, jobs, w, n, p[1]);
        }
        ::close(p[1]);
        if (pid < 0) {
            ::close(p[0]);
            break;
        }
        fds.push_back(p[0]);
        pids.push_back(pid);
    }
    std::vector<outcome> out(jobs.size());
    const int collected = collect(o, fds, out);
    for (pid_t pid : pids)
        ::waitpid(pid, nullptr, 0);
    std::vector<battle_summary> done;
    for (const outcome& r : out)
        if (battle_summary b; r.done && read_result(r.line, &b)) done.push_back(std::move(b));
    print_tournament(done);
    const int status = overall(collected, out);
    if (status == EXIT_BATTLES_MISSING)
        std::fprintf(stderr, "run: %zu of %zu battles were not fought\n", jobs.size() - done.size(),
                     jobs.size());
    return status;
}

// The result lines of one file added to `all`; false when it cannot be read.
bool read_file_lines(const std::string& file, std::vector<battle_summary>& all) {
    std::ifstream in(file);
    if (!in) return false;
    long n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        battle_summary b;
        if (read_result(line, &b))
            all.push_back(std::move(b));
        else if (!line.empty())
            std::fprintf(stderr, "run: %s line %ld is no result line, left out\n", file.c_str(), n);
    }
    return !in.bad();
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

int run_tournament(const run_options& o) {
    const std::vector<program_text> texts = read_programs(o);
    const unsigned first = o.seeded ? o.seed : (static_cast<unsigned>(pc::time()) & 0xFFFFu);
    const std::vector<job> jobs = plan(o, static_cast<int>(texts.size()), first);
    const unsigned last = first + std::max(o.battles, o.duels) - 1;
    pc::printf("\nTournament: %zu battles, seeds %u to %u\n", jobs.size(), first, last);
    return fight_all(o, texts, jobs);
}

int merge_results(const std::vector<std::string>& files) {
    std::vector<battle_summary> all;
    for (const std::string& f : files)
        if (!read_file_lines(f, all))
            refuse_start("cannot read the result file " + f + ": " + std::strerror(errno));
    print_tournament(all);
    return EXIT_FOUGHT;
}

} // namespace tk
