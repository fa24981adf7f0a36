// The PC's runtime services: random numbers, the calendar clock, the
// environment, path splitting, error messages and exit.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "surface.h"

namespace pc {

using namespace detail;

namespace {

std::uint32_t seed_state = 1; // the generator's state, as after srand(1)

// Copies the first `keep` characters of s into a buffer of `size` bytes.
void put(char* out, std::size_t size, std::string_view s, std::size_t keep) {
    if (!out) return;
    std::size_t n = std::min({s.size(), keep, size - 1});
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

} // namespace

void srand(unsigned seed) {
    seed_state = seed;
}

int rand() {
    seed_state = seed_state * 22695477u + 1u;
    return static_cast<int>((seed_state >> 16) & 0x7FFF);
}

void rand_skip(unsigned n) {
    for (; n > 0; --n)
        seed_state = seed_state * 22695477u + 1u;
}

SavedState detail::save_random() {
    return {[at = seed_state] { seed_state = at; }, sizeof seed_state};
}

std::int32_t time(std::int32_t* t) {
    auto now = static_cast<std::int32_t>(std::time(nullptr));
    if (t) *t = now;
    return now;
}

const char* getenv(const char* name) {
    return name ? std::getenv(name) : nullptr;
}

void fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
    std::string_view p = path ? path : "";
    std::size_t slash = p.rfind('/');
    std::size_t base_at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view base = p.substr(base_at);
    std::size_t dot = base.rfind('.');
    std::string_view stem = base.substr(0, dot);
    std::string_view extension = dot == std::string_view::npos ? "" : base.substr(dot);
    put(drive, MAXDRIVE, "", 0);
    put(dir, MAXDIR, p.substr(0, base_at), MAXDIR - 1);
    put(name, MAXFILE, stem, 8);
    put(ext, MAXEXT, extension, 4);
}

// On the PC the error stream is the console, so the message also shows on
// the screen; it is no part of the standard-output transcript.
void perror(const char* s) {
    int err = errno;
    std::string msg = s && *s ? std::string(s) + ": " : std::string();
    msg += std::strerror(err);
    msg += '\n';
    transcript_flush();
    std::fputs(msg.c_str(), stderr);
    std::fflush(stderr);
    console_write(msg.data(), msg.size(), false);
    pump(true);
    errno = err;
}

void exit(int code) {
    shutdown();
    std::exit(code);
}

} // namespace pc
