// Saved states of the PC: what a battle under way has put into it, kept to
// go back to, and the packing that keeps a screen of long runs small.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "surface.h"

namespace pc {
namespace detail {

namespace {
constexpr std::size_t LONGEST_RUN = 0xFFFF; // a run's length takes two bytes
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ull;

// Where the first byte of eight that differ lies in `diff`, the exclusive-or
// of two words read from memory, not 0.
std::size_t first_set_byte(std::uint64_t diff) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(diff)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(diff)) / 8;
}

// How many of the first n bytes at p equal p[0]: sixteen at a time while they
// can, as a screen's runs are long.
std::size_t run_length(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t all = EVERY_BYTE * p[0];
    std::size_t len = 1;
    for (; len + 16 <= n; len += 16) {
        std::uint64_t w[2];
        std::memcpy(w, p + len, sizeof w);
        const std::uint64_t low = w[0] ^ all, high = w[1] ^ all;
        if (low != 0) return len + first_set_byte(low);
        if (high != 0) return len + 8 + first_set_byte(high);
    }
    while (len < n && p[len] == p[0])
        ++len;
    return len;
}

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

// A screen is saved in bands of this many pixels: between two snapshots most
// bands stay as they were, and those are shared, not packed again.
constexpr std::size_t BAND = 8 * 640;
constexpr std::size_t BAND_RUNS = 1 + OWNER_RUNS; // the pixels', then the owners' runs

// The screen and its owners as the last save found them, band by band, and
// the bands it packed of them.
struct last_saved {
    std::vector<std::uint8_t> pixels, owners; // owners: OWNER_RUNS runs, when kept
    std::vector<SavedScreen::band> bands;
};
last_saved last;
std::uint8_t band_bytes[BAND_RUNS * BAND]; // a band unpacked

// The screen saved with its owners, when they are kept for it.
bool owners_saved() {
    return owner_marks != nullptr && owner_count == screen.size();
}

// The runs of band [a, a + k): the screen's, then the owners' runs in turn.
// fill(run, bytes) copies one run's part between the band and `bytes`.
template <class Fill>
void each_run(std::size_t a, std::size_t k, bool owned, Fill fill) {
    fill(screen.data() + a, band_bytes);
    for (std::size_t r = 0; owned && r < OWNER_RUNS; ++r)
        fill(owner_marks + r * owner_count + a, band_bytes + (r + 1) * k);
}

// Whether band i, of pixels [a, a + k), is as the last save packed it.
bool as_last_saved(std::size_t i, std::size_t a, std::size_t k, bool owned) {
    if (!last.bands[i] || std::memcmp(screen.data() + a, last.pixels.data() + a, k) != 0)
        return false;
    for (std::size_t r = 0; owned && r < OWNER_RUNS; ++r)
        if (std::memcmp(owner_marks + r * owner_count + a, last.owners.data() + r * owner_count + a,
                        k) != 0)
            return false;
    return true;
}

// Band [a, a + k) packed, and kept as the last save's. A dark pixel's owner
// counts for nothing unless a drawing on it waits to be drawn again (what
// lights it takes it): it is kept as no one's, and the runs stay long.
SavedScreen::band packed_band(std::size_t a, std::size_t k, bool owned) {
    std::memcpy(last.pixels.data() + a, screen.data() + a, k);
    for (std::size_t r = 0; owned && r < OWNER_RUNS; ++r)
        std::memcpy(last.owners.data() + r * owner_count + a, owner_marks + r * owner_count + a, k);
    each_run(a, k, owned,
             [k](const std::uint8_t* run, std::uint8_t* to) { std::memcpy(to, run, k); });
    if (owned) {
        std::uint8_t* __restrict const owner = band_bytes + k;
        const std::uint8_t* __restrict const px = band_bytes;
        const std::uint8_t* __restrict const toggled = owner + TOGGLED * k;
        std::uint8_t* __restrict const before = owner + OWNED_BEFORE * k;
        for (std::size_t i = 0; i < k; ++i) // without a branch
            owner[i] &= static_cast<std::uint8_t>(-((px[i] | toggled[i]) != 0));
        for (std::size_t i = 0; i < k; ++i)
            before[i] &= static_cast<std::uint8_t>(-(toggled[i] != 0));
    }
    return std::make_shared<const std::vector<std::uint8_t>>(
        pack_runs(band_bytes, (owned ? BAND_RUNS : 1) * k));
}
} // namespace

SavedScreen save_screen() {
    SavedScreen s;
    s.pixels = screen.size();
    s.owned = owners_saved();
    const std::size_t owners = s.owned ? OWNER_RUNS * s.pixels : 0;
    if (last.pixels.size() != s.pixels || last.owners.size() != owners) {
        last.pixels.assign(s.pixels, 0);
        last.owners.assign(owners, 0);
        last.bands.assign((s.pixels + BAND - 1) / BAND, nullptr);
    }
    for (std::size_t i = 0, a = 0; a < s.pixels; ++i, a += BAND) {
        const std::size_t k = std::min(BAND, s.pixels - a);
        if (as_last_saved(i, a, k, s.owned)) continue;
        last.bands[i] = packed_band(a, k, s.owned);
        s.bytes += last.bands[i]->size();
    }
    s.bands = last.bands;
    s.bytes += s.bands.size() * sizeof(SavedScreen::band);
    return s;
}

// Owners saved without a screen of owners are no one's: not those of
// whatever was drawn since.
void restore_screen(const SavedScreen& s) {
    screen.assign(s.pixels, 0);
    const bool owned = s.owned && owners_saved();
    if (owners_saved() && !s.owned)
        std::fill_n(owner_marks, OWNER_RUNS * owner_count, std::uint8_t{0});
    for (std::size_t i = 0, a = 0; i < s.bands.size(); ++i, a += BAND) {
        const std::size_t k = std::min(BAND, s.pixels - a);
        unpack_runs(*s.bands[i], band_bytes, (s.owned ? BAND_RUNS : 1) * k);
        each_run(a, k, owned,
                 [k](std::uint8_t* run, const std::uint8_t* from) { std::memcpy(run, from, k); });
    }
    if (owners_saved()) mark_rows(0, static_cast<long long>(dirty_count)); // the whole picture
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
