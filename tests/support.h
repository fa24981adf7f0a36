// What the end-to-end tests share: file bytes, a fresh folder per run and one
// way to run the built game in it.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tktest {

namespace fs = std::filesystem;

using Settings = std::map<std::string, std::string>;

// The bytes of a file, "" when there is none: outputs are compared exactly.
inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Writes `bytes` as the whole file: programs, score tables and input are set up byte for byte.
inline void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Whether `part` is in `text`: outputs are checked for messages, not whole.
inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines of a transcript or file with CR LF taken as LF, as the game writes CR LF.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// \r \n \t \\ and \xHH turned into their bytes, so test data in text files can hold any byte.
inline std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < s.size() + 1) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

// A fresh folder, so that no run sees another's score file; removed at the end
// even when a test left it unwritable, and quietly, since a test may fail half-way.
struct Folder {
    fs::path path;
    Folder() {
        std::string tmpl =
            (fs::temp_directory_path() / (std::string(program_invocation_short_name) + ".XXXXXX"))
                .string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~Folder() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// Permissions that let every user enter a folder or run a file, but not change it.
inline constexpr fs::perms open_to_all = fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec;

// Takes on the user `uid` (and the group of that number) for good; false when
// the process may not.
inline bool become(int uid) {
    return setgroups(0, nullptr) == 0 && setgid(static_cast<gid_t>(uid)) == 0 &&
           setuid(static_cast<uid_t>(uid)) == 0;
}

// Whether the user `uid` can enter `dir` and run `binary`: asked of the system
// as that user, so closed folders on the way count as they will for the game.
inline bool reachable_as(int uid, const fs::path& dir, const fs::path& binary) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(become(uid) && chdir(dir.c_str()) == 0 && access(binary.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The built game copied into `into`, both open to all users: the build tree
// may sit in a folder only its owner can enter, which another user cannot pass.
inline fs::path game_for_everyone(const Folder& into) {
    const fs::path copy = into.path / "run";
    fs::copy_file(TK_RUN_BINARY, copy);
    fs::permissions(copy, open_to_all);
    fs::permissions(into.path, open_to_all);
    return copy;
}

// How a run ended and what it wrote.
struct Result {
    int code = -1;   // exit code, or 128 + signal
    std::string out; // standard output (the transcript)
    std::string err; // standard error
};

// Ours without the game's TK* settings, so the outer shell cannot steer a test,
// and without the names `settings` gives, then `settings`.
inline std::vector<std::string> environment(const Settings& settings) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('='));
        if (name.rfind("TK", 0) != 0 && settings.count(name) == 0) out.push_back(var);
    }
    for (const auto& [k, v] : settings)
        out.push_back(k + "=" + v);
    return out;
}

// Two INPUTs read one typed line ("9 2"), the tronk prints every key and
// drives off at "q"; the faulty tronk's error report takes a key of its own.
inline const char* const keyed_tronk = "INPUT \"Speed\", S\n"
                                       "INPUT T\n"
                                       "XVEL = S - T\n"
                                       "10 K = KBHIT(0)\n"
                                       "IF K = 0 THEN 10\n"
                                       "PRINT K\n"
                                       "IF K = 113 THEN YVEL = 5\n"
                                       "GOTO 10\n";

// A waiting key skips the title drawing and is consumed there; an ignored
// extended key (F1) in front keeps the keys of a test for the battle.
inline const std::string title_key("\0\x3b", 2);

// `keys` behind the key that the title takes; none stay none, so that the
// title is drawn to its end.
inline std::string past_title(const std::string& keys) {
    return keys.empty() ? keys : title_key + keys;
}

// What a run of the game is given; every member has its default, so a run
// names only what it changes.
struct Options {
    std::vector<std::string> args{}; // after the program's name
    Settings env{};                  // on top of ours without the game's settings
    std::string input{};             // the whole of standard input
    unsigned alarm_seconds = 60;     // a hang ends as SIGALRM after this
    int uid = -1;                    // another user (and group) to run as
    // Resource limits (RLIMIT_AS, ... and bytes) to run under.
    std::vector<std::pair<int, rlim_t>> limits{};
    fs::path binary = TK_RUN_BINARY;
};

// Runs `how.binary how.args...` in `dir`; standard input, output and error are
// the files .stdin (holding `how.input`), .stdout and .stderr there, so nothing
// waits on a terminal and a crash still leaves its output. 126 when it cannot
// become `how.uid`, 127 when it cannot be started.
inline Result run(const fs::path& dir, const Options& how) {
    spit(dir / ".stdin", how.input);
    std::vector<std::string> words{how.binary.string()}, envs = environment(how.env);
    words.insert(words.end(), how.args.begin(), how.args.end());
    std::vector<char*> argv, envp;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    Result r;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const std::pair<const char*, int> files[] = {{".stdin", O_RDONLY},
                                                     {".stdout", O_WRONLY | O_CREAT | O_TRUNC},
                                                     {".stderr", O_WRONLY | O_CREAT | O_TRUNC}};
        for (int fd = 0; fd < 3; ++fd) {
            int f = open(files[fd].first, files[fd].second, 0644);
            if (f < 0 || dup2(f, fd) < 0) _exit(127);
            if (f != fd) close(f);
        }
        if (how.uid >= 0 && !become(how.uid)) _exit(126);
        for (auto [resource, bytes] : how.limits) {
            const rlimit l{bytes, bytes};
            if (setrlimit(resource, &l) != 0) _exit(126);
        }
        alarm(how.alarm_seconds);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(dir / ".stdout");
    r.err = slurp(dir / ".stderr");
    return r;
}

} // namespace tktest
