// Files of the PC: descriptors with the text mode of its runtime, where a
// line feed is stored as carriage return and line feed, and reading drops
// carriage returns and stops at Ctrl-Z.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The system's open flags are macros under the names the PC's constants
// use; keep their values and free the names.
namespace {
constexpr int sys_rdonly = O_RDONLY, sys_wronly = O_WRONLY, sys_rdwr = O_RDWR;
constexpr int sys_creat = O_CREAT, sys_trunc = O_TRUNC, sys_cloexec = O_CLOEXEC;
constexpr int sys_excl = O_EXCL | O_NOFOLLOW;
} // namespace
#undef O_RDONLY
#undef O_WRONLY
#undef O_RDWR
#undef O_CREAT
#undef O_TRUNC
#undef O_EXCL

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

} // namespace

int open(const char* path, int flags, int mode) {
    int native = sys_cloexec;
    switch (flags & 3) {
    case O_WRONLY: native |= sys_wronly; break;
    case O_RDWR: native |= sys_rdwr; break;
    default: native |= sys_rdonly; break;
    }
    if (flags & O_CREAT) native |= sys_creat;
    if (flags & O_TRUNC) native |= sys_trunc;
    if (flags & O_EXCL) native |= sys_excl;
    int fd = ::open(path, native, static_cast<mode_t>(mode));
    if (fd >= 0) files[fd] = OpenFile{!(flags & O_BINARY), false};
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

} // namespace pc
