// Saved states of the PC: what a battle under way has put into it, kept to
// go back to, and the packing that keeps a screen of long runs small.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "surface.h"

namespace pc {
namespace detail {

namespace {
constexpr std::size_t LONGEST_RUN = 0xFFFF; // a run's length takes two bytes
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;

// How many of the first n bytes at p equal p[0]: eight at a time while they
// can, as a screen's runs are long.
std::size_t run_length(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t all = EVERY_BYTE * p[0];
    std::size_t len = 1;
    for (std::uint64_t w = 0; len + 8 <= n; len += 8) {
        std::memcpy(&w, p + len, 8);
        if (w != all) break;
    }
    while (len < n && p[len] == p[0])
        ++len;
    return len;
}
} // namespace

// Each run is its value and its length, low byte first.
std::vector<std::uint8_t> pack_runs(const std::uint8_t* bytes, std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = run_length(bytes + i, std::min(n - i, LONGEST_RUN));
        out.insert(out.end(), {bytes[i], static_cast<std::uint8_t>(len & 0xFF),
                               static_cast<std::uint8_t>(len >> 8)});
        i += len;
    }
    return out;
}

void unpack_runs(const std::vector<std::uint8_t>& packed, std::uint8_t* out, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < packed.size() && at < n; i += 3) {
        const std::size_t len = packed[i + 1] | static_cast<std::size_t>(packed[i + 2]) << 8;
        const std::size_t k = std::min(len, n - at);
        std::memset(out + at, packed[i], k);
        at += k;
    }
}

} // namespace detail

SavedState save_state() {
    SavedState parts[] = {detail::save_graphics(), detail::save_console(), detail::save_random()};
    SavedState all;
    for (const SavedState& p : parts)
        all.bytes += p.bytes;
    all.restore = [g = std::move(parts[0].restore), c = std::move(parts[1].restore),
                   r = std::move(parts[2].restore)] {
        g();
        c();
        r();
    };
    return all;
}

} // namespace pc
