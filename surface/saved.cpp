// Saved states of the PC: what a battle under way has put into it, kept to
// go back to, and the packing that keeps a screen of long runs small.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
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

std::uint64_t word_at(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

void put_word(std::uint8_t* p, std::uint64_t w) {
    std::memcpy(p, &w, sizeof w);
}

// How many of the first n bytes at p equal p[0]: sixteen at a time while they
// can, as a screen's runs are long.
std::size_t run_length(const std::uint8_t* p, std::size_t n) {
    const std::uint64_t all = EVERY_BYTE * p[0];
    std::size_t len = 1;
    for (; len + 16 <= n; len += 16) {
        const std::uint64_t low = word_at(p + len) ^ all, high = word_at(p + len + 8) ^ all;
        if (low != 0) return len + first_set_byte(low);
        if (high != 0) return len + 8 + first_set_byte(high);
    }
    while (len < n && p[len] == p[0])
        ++len;
    return len;
}

// Each run is its value and its length, low byte first, written into a
// buffer that takes any packing (three bytes a byte at most): the packed
// bytes there, until the next packing.
std::span<const std::uint8_t> pack_runs(const std::uint8_t* bytes, std::size_t n) {
    static std::vector<std::uint8_t> runs;
    if (runs.size() < 3 * n) runs.resize(3 * n);
    std::uint8_t* out = runs.data();
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = run_length(bytes + i, std::min(n - i, LONGEST_RUN));
        out[0] = bytes[i];
        out[1] = static_cast<std::uint8_t>(len & 0xFF);
        out[2] = static_cast<std::uint8_t>(len >> 8);
        out += 3;
        i += len;
    }
    return {runs.data(), out};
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

constexpr std::size_t BAND_RUNS = 1 + OWNER_RUNS; // the pixels', then the owners' runs
constexpr std::size_t WIDEST = 720;               // pixels of a row, at most

// The bands of the last save. A band no drawing changed since is shared as
// it is, and so is one drawn on that packs as before: the same runs are the
// same bytes.
struct last_saved {
    std::size_t pixels = 0, width = 0;
    bool owned = false;
    std::vector<SavedScreen::band> bands;
    std::vector<std::uint8_t> drawn; // drawn_bands
};
last_saved last;
std::uint8_t band_bytes[BAND_RUNS * BAND_ROWS * WIDEST]; // a band laid out

// The runs of band [a, a + k): the screen's, then the owners' runs in turn.
// fill(run, bytes) copies one run's part between the band and `bytes`.
template <class Fill>
void each_run(std::size_t a, std::size_t k, bool owned, Fill fill) {
    fill(screen.data() + a, band_bytes);
    for (std::size_t r = 0; owned && r < OWNER_RUNS; ++r)
        fill(owner_marks + r * owner_count + a, band_bytes + (r + 1) * k);
}

// All bits of each byte of w that is not 0, none of the others: the low seven
// bits of a byte, plus 127, carry into its top bit unless they are all 0.
std::uint64_t nonzero_bytes(std::uint64_t w) {
    constexpr std::uint64_t LOW7 = 0x7F * EVERY_BYTE;
    const std::uint64_t top = (((w & LOW7) + LOW7) | w) & ~LOW7;
    return (top >> 7) * 0xFF;
}

// Band [a, a + k) laid out in band_bytes to be packed. A dark pixel's owner
// counts for nothing unless a drawing on it waits to be drawn again (what
// lights it takes it): it is kept as no one's, and the runs stay long.
void lay_out_band(std::size_t a, std::size_t k, bool owned) {
    each_run(a, k, owned,
             [k](const std::uint8_t* run, std::uint8_t* to) { std::memcpy(to, run, k); });
    if (!owned) return;
    std::uint8_t* const owner = band_bytes + k;
    const std::uint8_t* const toggled = owner + TOGGLED * k;
    std::uint8_t* const before = owner + OWNED_BEFORE * k;
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8) { // eight at a time, without a branch
        const std::uint64_t lit = word_at(band_bytes + i) | word_at(toggled + i);
        put_word(owner + i, word_at(owner + i) & nonzero_bytes(lit));
        put_word(before + i, word_at(before + i) & nonzero_bytes(word_at(toggled + i)));
    }
    for (; i < k; ++i) {
        owner[i] &= static_cast<std::uint8_t>(-((band_bytes[i] | toggled[i]) != 0));
        before[i] &= static_cast<std::uint8_t>(-(toggled[i] != 0));
    }
}

// A save of another shape than the last: every band is packed afresh, and
// the drawings mark from here on what they change.
void start_saving(const SavedScreen& s) {
    const std::size_t band = BAND_ROWS * s.width;
    const std::size_t count = band == 0 ? 0 : (s.pixels + band - 1) / band;
    last = {s.pixels, s.width, s.owned, std::vector<SavedScreen::band>(count),
            std::vector<std::uint8_t>(count, 1)};
    drawn_bands = last.drawn.data();
    drawn_band_count = count;
}
} // namespace

std::uint8_t* drawn_bands = nullptr;
std::size_t drawn_band_count = 0;

SavedScreen save_screen(std::size_t width) {
    settle_held();
    SavedScreen s;
    s.pixels = screen.size();
    s.width = std::min(width, WIDEST);
    s.owned = owners_whole();
    if (last.pixels != s.pixels || last.width != s.width || last.owned != s.owned) start_saving(s);
    const std::size_t runs = s.owned ? BAND_RUNS : 1, band = BAND_ROWS * s.width;
    for (std::size_t i = 0, a = 0; a < s.pixels; ++i, a += band) {
        if (!std::exchange(last.drawn[i], 0) && last.bands[i]) continue;
        const std::size_t k = std::min(band, s.pixels - a), n = runs * k;
        lay_out_band(a, k, s.owned);
        const std::span<const std::uint8_t> packed = pack_runs(band_bytes, n);
        if (last.bands[i] &&
            std::equal(last.bands[i]->begin(), last.bands[i]->end(), packed.begin(), packed.end()))
            continue;
        last.bands[i] =
            std::make_shared<const std::vector<std::uint8_t>>(packed.begin(), packed.end());
        s.bytes += last.bands[i]->size();
    }
    s.bands = last.bands;
    s.bytes += s.bands.size() * sizeof(SavedScreen::band);
    return s;
}

// Owners saved without a screen of owners are no one's: not those of
// whatever was drawn since.
void restore_screen(const SavedScreen& s) {
    drop_held();
    screen.assign(s.pixels, 0);
    const bool owned = s.owned && owners_whole();
    if (owners_whole() && !s.owned)
        std::fill_n(owner_marks, OWNER_RUNS * owner_count, std::uint8_t{0});
    const std::size_t band = BAND_ROWS * s.width;
    for (std::size_t i = 0, a = 0; i < s.bands.size(); ++i, a += band) {
        const std::size_t k = std::min(band, s.pixels - a);
        unpack_runs(*s.bands[i], band_bytes, (s.owned ? BAND_RUNS : 1) * k);
        each_run(a, k, owned,
                 [k](std::uint8_t* run, const std::uint8_t* from) { std::memcpy(run, from, k); });
    }
    std::fill_n(drawn_bands, drawn_band_count, std::uint8_t{1});
    if (owners_whole()) mark_rows(0, static_cast<long long>(dirty_count)); // the whole picture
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
