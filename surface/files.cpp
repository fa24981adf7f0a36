// Files of the PC: descriptors with the text mode of its runtime, where a
// line feed is stored as carriage return and line feed, and reading drops
// carriage returns and stops at Ctrl-Z.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "surface.h"

namespace pc {
namespace {

struct OpenFile {
    bool text = true;   // line ends translated
    bool ended = false; // a Ctrl-Z has ended reading
};
std::map<int, OpenFile> files; // descriptors opened by pc::open

constexpr char CTRL_Z = 0x1A;
constexpr int LINK_HOPS = 40;          // links followed before a name counts as a loop
constexpr long LOCK_POLL_NS = 5000000; // between two tries for a lock: 5 ms
constexpr unsigned ACCESS_BITS = 3;    // the read-write part of the flags

bool has(Open flags, Open f) {
    return (static_cast<unsigned>(flags) & static_cast<unsigned>(f)) != 0;
}

int native_flags(Open flags) {
    unsigned access = static_cast<unsigned>(flags) & ACCESS_BITS;
    int native = O_CLOEXEC | (access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY);
    if (has(flags, Open::create)) native |= O_CREAT;
    if (has(flags, Open::truncate)) native |= O_TRUNC;
    if (has(flags, Open::append)) native |= O_APPEND;
    if (has(flags, Open::exclusive)) native |= O_EXCL | O_NOFOLLOW;
    if (has(flags, Open::nonblock)) native |= O_NONBLOCK;
    return native;
}

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads up to n bytes, dropping carriage returns and stopping at Ctrl-Z,
// which is left unread in the file.
long read_text(int fd, OpenFile& f, char* out, std::size_t n) {
    if (f.ended) return 0;
    std::size_t got = 0;
    char tmp[4096];
    while (got < n) {
        ssize_t r = ::read(fd, tmp, std::min(sizeof tmp, n - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return got ? static_cast<long>(got) : -1;
        if (r == 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            if (tmp[i] == CTRL_Z) {
                f.ended = true;
                ::lseek(fd, i - r, SEEK_CUR);
                return static_cast<long>(got);
            }
            if (tmp[i] != '\r') out[got++] = tmp[i];
        }
    }
    return static_cast<long>(got);
}

// The folder part of a name: "." when it has none.
std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies every byte of `from` into the new file `to`, which must not exist.
int copy_bytes(const char* from, const char* to) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[65536];
    for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;)
        ok = (n > 0 && write_all(out, buf, static_cast<std::size_t>(n))) ||
             (n < 0 && errno == EINTR);
    int err = errno;
    ::close(in);
    if (out >= 0 && (::fsync(out) != 0 || ::close(out) != 0)) ok = false;
    if (!ok && out >= 0) ::unlink(to);
    errno = err;
    return ok ? 0 : -1;
}

// Whether a symbolic link may be followed where it stands, by the rule the
// kernel keeps for folders anyone may write that have the sticky bit (/tmp):
// there only a link of the user's own or of the folder's owner is followed,
// so that nobody can plant a name that sends our writes to a file of ours.
bool link_may_be_followed(const std::string& link) {
    struct stat l {
    }, folder{};
    if (::lstat(link.c_str(), &l) != 0 || ::stat(folder_of(link).c_str(), &folder) != 0)
        return false;
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || l.st_uid == ::geteuid() || l.st_uid == folder.st_uid;
}

// Whether two open files of the same size hold the same bytes.
bool same_contents(int a, int b) {
    char ba[65536], bb[sizeof ba];
    for (;;) {
        ssize_t n = ::read(a, ba, sizeof ba);
        if (n <= 0) return n == 0;
        if (::read(b, bb, static_cast<std::size_t>(n)) != n ||
            std::memcmp(ba, bb, static_cast<std::size_t>(n)) != 0)
            return false;
    }
}

// Whether the lock taken on `fd` is on the file that `path` names now: a
// holder removes the lock file before it lets go, so a lock on a removed file
// is no lock at all.
bool still_named(int fd, const char* path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

int open_lock_file(const char* path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EACCES) return fd;
    // A lock file we may not write still locks; one we may not create says why.
    fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) errno = EACCES;
    return fd;
}

long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void wait_a_moment() {
    timespec t{0, LOCK_POLL_NS};
    nanosleep(&t, nullptr);
}

// What a stat says of a file, but whether the user may write it.
void describe(const struct stat& st, FileInfo& info) {
    info.regular = S_ISREG(st.st_mode);
    info.folder = S_ISDIR(st.st_mode);
    info.mode = st.st_mode & 07777;
    info.owner = st.st_uid;
    info.group = st.st_gid;
}

int held_signals = 0; // depth of hold_signals calls
sigset_t mask_before_hold;

} // namespace

namespace detail {

sigset_t held_signal_set() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&s, sig);
    return s;
}

} // namespace detail

int open(const char* path, Open flags, int mode) {
    int fd = ::open(path, native_flags(flags), static_cast<mode_t>(mode));
    if (fd >= 0) files[fd] = OpenFile{!has(flags, Open::binary), false};
    return fd;
}

long read(int fd, void* buf, std::size_t n) {
    auto it = files.find(fd);
    if (it != files.end() && it->second.text)
        return read_text(fd, it->second, static_cast<char*>(buf), n);
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return static_cast<long>(r);
    }
}

long write(int fd, const void* buf, std::size_t n) {
    const char* p = static_cast<const char*>(buf);
    auto it = files.find(fd);
    if (it == files.end() || !it->second.text)
        return write_all(fd, p, n) ? static_cast<long>(n) : -1;
    std::string out;
    out.reserve(n + n / 8);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '\n') out += '\r';
        out += p[i];
    }
    return write_all(fd, out.data(), out.size()) ? static_cast<long>(n) : -1;
}

int append_whole(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::size_t done = 0;
    int err = 0;
    while (done < text.size() && err == 0) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w > 0)
            done += static_cast<std::size_t>(w);
        else if (w == 0 || errno != EINTR)
            err = w == 0 ? EIO : errno;
    }
    // A part written is cut back off, unless another writer has appended behind it.
    struct stat st {};
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (err != 0 && done > 0 && ::fstat(fd, &st) == 0 && st.st_size == end)
        static_cast<void>(::ftruncate(fd, end - static_cast<off_t>(done)));
    if (::close(fd) != 0 && err == 0) err = errno;
    errno = err;
    return err == 0 ? 0 : -1;
}

long lseek(int fd, long offset, int whence) {
    auto it = files.find(fd);
    if (it != files.end()) it->second.ended = false;
    return static_cast<long>(::lseek(fd, offset, whence));
}

long filelength(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

int close(int fd) {
    files.erase(fd);
    return ::close(fd);
}

int fsync(int fd) {
    return ::fsync(fd);
}

int rename(const char* from, const char* to) {
    return std::rename(from, to);
}

int remove(const char* path) {
    return ::unlink(path);
}

int file_info(const char* path, FileInfo& info) {
    struct stat st {};
    if (::stat(path, &st) != 0) return -1;
    describe(st, info);
    info.writable = (st.st_mode & 0222) != 0 && ::access(path, W_OK) == 0;
    return 0;
}

int file_info(int fd, FileInfo& info) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    describe(st, info);
    info.writable = (st.st_mode & 0222) != 0;
    return 0;
}

int link_target(const std::string& path, std::string& target) {
    target = path;
    char buf[PATH_MAX];
    for (int hop = 0; hop < LINK_HOPS; ++hop) {
        ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
        if (n < 0) return 0;
        if (!link_may_be_followed(target)) {
            errno = EACCES;
            return -1;
        }
        std::string to(buf, static_cast<std::size_t>(n));
        target = to[0] == '/' ? to : folder_of(target) + "/" + to;
    }
    return 0;
}

bool same_bytes(const char* a, const char* b) {
    int fa = ::open(a, O_RDONLY | O_CLOEXEC), fb = ::open(b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat sa {
    }, sb{};
    bool same = fa >= 0 && fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 &&
                S_ISREG(sb.st_mode) && sa.st_size == sb.st_size && same_contents(fa, fb);
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
    return same;
}

int copy_mode(int fd, const FileInfo& info) {
    // Only root may give a file to another owner: elsewhere the new table is ours.
    int given = ::fchown(fd, info.owner, info.group);
    static_cast<void>(given);
    return ::fchmod(fd, static_cast<mode_t>(info.mode));
}

int keep_copy(const char* from, const char* to) {
    if (::link(from, to) == 0) return 0;
    if (errno == EEXIST) return -1;
    return copy_bytes(from, to);
}

int sync_folder(const char* path) {
    int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = ::fsync(fd);
    int err = errno;
    ::close(fd);
    errno = err;
    return r;
}

int lock(const char* path, int wait_ms) {
    const long start = now_ms();
    for (;;) {
        int fd = open_lock_file(path);
        if (fd < 0) return -1;
        int r = ::flock(fd, LOCK_EX | LOCK_NB);
        if (r == 0 && still_named(fd, path)) return fd;
        int err = r == 0 ? 0 : errno; // 0: the lock of a removed file, try the new one
        ::close(fd);
        errno = err;
        if (err != 0 && err != EWOULDBLOCK) return -1;
        if (now_ms() - start >= wait_ms) {
            errno = EWOULDBLOCK;
            return -1;
        }
        if (err != 0) wait_a_moment();
    }
}

void unlock(int fd, const char* path) {
    ::unlink(path);
    ::close(fd);
}

void hold_signals() {
    if (held_signals++ > 0) return;
    sigset_t s = detail::held_signal_set();
    sigprocmask(SIG_BLOCK, &s, &mask_before_hold);
}

void release_signals() {
    if (held_signals > 0 && --held_signals == 0)
        sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

} // namespace pc
