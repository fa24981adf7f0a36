// Saved states of the PC: what a battle under way has put into it, kept to
// go back to, and the packing that keeps a screen of long runs small.
#include <algorithm>
#include <cstring>
#include <utility>

#include "surface.h"

namespace pc {
namespace detail {

namespace {
constexpr std::size_t LONGEST_RUN = 0xFFFF; // a run's length takes two bytes
}

// Each run is its value and its length, low byte first.
std::vector<std::uint8_t> pack_runs(const std::uint8_t* bytes, std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n;) {
        const std::uint8_t v = bytes[i];
        std::size_t len = 1;
        while (i + len < n && len < LONGEST_RUN && bytes[i + len] == v)
            ++len;
        out.insert(out.end(),
                   {v, static_cast<std::uint8_t>(len & 0xFF), static_cast<std::uint8_t>(len >> 8)});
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
