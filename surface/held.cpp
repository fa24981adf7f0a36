// Tronks' boxes put by exclusive-or while a battle is fought unseen, whose
// owners are written late. A box is drawn again a turn later, as its tronk
// moves: put where no drawing waits to be drawn again and drawn again before
// anything touches its pixels, it leaves their owners as they were. Who drew
// a pixel follows the drawings on that pixel alone, so the owners of a held
// box are written (settled) only once something else draws on one of its
// pixels or the owners are read, saved or replaced: that gives what writing
// them at once gives. Only a dark pixel's owner and the owner before of one
// that nothing waits on can differ, and those count for nothing.
#include <array>
#include <cstring>
#include <vector>

#include "surface.h"

namespace pc::detail {

int held_boxes = 0;
const std::uint8_t* held_pixels = nullptr;
std::size_t held_pixel_count = 0;

namespace {

constexpr int SIDE = 16;       // the tronks' boxes are this wide and high
constexpr int OWNERS = 1 + 10; // 1 + each owner: a box held for each

// Where a held box stands. Many drawings look at all of them, so they lie
// together, apart from the boxes' images.
struct held_box {
    bool on = false;
    std::uint8_t mc = 0;    // the mask of the colours
    int left = 0, top = 0;  // its top left pixel
    std::size_t first = 0;  // and that pixel's screen index
    std::size_t stride = 0; // the screen's width
};
std::array<held_box, OWNERS> held;                                  // by 1 + who drew it
std::array<std::array<std::uint8_t, SIDE * SIDE>, OWNERS> held_src; // their images' pixels
// How many held boxes cover each pixel of the screen: what draws on a pixel
// looks here first.
std::vector<std::uint8_t> held_map;

bool meets(const held_box& b, long long left, long long top, long long right, long long bottom) {
    return b.on && b.left <= right && left < b.left + SIDE && b.top <= bottom && top < b.top + SIDE;
}

// Counts box b in or out (by 1 or 0xFF) of the map of held pixels.
void map_box(const held_box& b, std::uint8_t by) {
    const bytes16 step = bytes16{} + by;
    std::uint8_t* row = held_map.data() + b.first;
    for (std::size_t r = 0; r < SIDE; ++r, row += b.stride) {
        bytes16 counts;
        std::memcpy(&counts, row, sizeof counts);
        counts += step;
        std::memcpy(row, &counts, sizeof counts);
    }
}

void let_go(held_box& b) {
    map_box(b, 0xFF);
    b.on = false;
    --held_boxes;
}

// Writes the owners of the box held for `owner` as putting it would have,
// and lets it go. No drawing waits on its pixels: each one it puts is drawn
// fresh, a row of sixteen at a time.
void settle(std::uint8_t owner) {
    held_box& b = held[owner];
    let_go(b);
    if (!owners_whole()) return;
    const bytes16 now = bytes16{} + owner, mask = bytes16{} + b.mc;
    const bytes16 high = bytes16{} + static_cast<std::uint8_t>(owner << 4);
    for (std::size_t r = 0; r < SIDE; ++r) {
        std::uint8_t* const own = owner_marks + b.first + r * b.stride;
        std::uint8_t* const toggled_at = own + TOGGLED * owner_count;
        std::uint8_t* const before_at = own + OWNED_BEFORE * owner_count;
        bytes16 drawn, who, before;
        std::memcpy(&drawn, held_src[owner].data() + r * SIDE, sizeof drawn);
        std::memcpy(&who, own, sizeof who);
        std::memcpy(&before, before_at, sizeof before);
        drawn &= mask;
        const auto put = reinterpret_cast<bytes16>(drawn != 0);
        before = (put & who) | (~put & before);
        who = (put & now) | (~put & who);
        const bytes16 toggled = put & (high | drawn);
        std::memcpy(own, &who, sizeof who);
        std::memcpy(toggled_at, &toggled, sizeof toggled);
        std::memcpy(before_at, &before, sizeof before);
    }
}

// Whether the image held for `owner` is the one at src: sixteen bytes at a
// time, as the page's library compares one byte at a time.
bool same_image(std::uint8_t owner, const std::uint8_t* src) {
    const auto& image = held_src[owner];
    bytes16 differs{};
    for (std::size_t k = 0; k < image.size(); k += SIDE) {
        bytes16 kept, now;
        std::memcpy(&kept, image.data() + k, sizeof kept);
        std::memcpy(&now, src + k, sizeof now);
        differs |= kept ^ now;
    }
    std::uint64_t half[2];
    std::memcpy(half, &differs, sizeof half);
    return (half[0] | half[1]) == 0;
}

// Whether any byte of the rows of sixteen from `at`, `stride` apart, is not 0.
bool any_in_box(const std::uint8_t* at, std::size_t stride) {
    std::uint64_t any = 0;
    for (std::size_t r = 0; r < SIDE; ++r, at += stride) {
        std::uint64_t half[2];
        std::memcpy(half, at, sizeof half);
        any |= half[0] | half[1];
    }
    return any != 0;
}

// Whether a held box may meet the box of sixteen from pixel `first`: two
// boxes of one size meet only where a corner of one lies in the other, so
// the map at its four corners tells.
bool held_box_near(std::size_t first, std::size_t stride) {
    const std::size_t last = first + (SIDE - 1) * stride + SIDE - 1;
    if (last >= held_map.size()) return true;
    return (held_map[first] | held_map[first + SIDE - 1] | held_map[last - (SIDE - 1)] |
            held_map[last]) != 0;
}

} // namespace

void settle_held_at(std::size_t i) {
    for (std::uint8_t o = 1; o < OWNERS; ++o) {
        const held_box& b = held[o];
        if (b.on && i >= b.first && (i - b.first) / b.stride < SIDE &&
            (i - b.first) % b.stride < SIDE)
            settle(o);
    }
}

void settle_held_in(long long left, long long top, long long right, long long bottom) {
    for (std::uint8_t o = 1; o < OWNERS; ++o)
        if (meets(held[o], left, top, right, bottom)) settle(o);
}

void settle_held() {
    for (std::uint8_t o = 1; held_boxes > 0 && o < OWNERS; ++o)
        if (held[o].on) settle(o);
}

void drop_held() {
    for (std::uint8_t o = 1; held_boxes > 0 && o < OWNERS; ++o)
        if (held[o].on) let_go(held[o]);
}

bool hold_box(int left, int top, std::size_t stride, const std::uint8_t* src, std::uint8_t mc) {
    const std::size_t first =
        static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(left);
    const bool tronk = owner_now != 0 && owner_now < OWNERS;
    const std::uint8_t owner = tronk ? owner_now : 0;
    held_box& mine = held[owner];
    if (tronk && mine.on && mine.first == first && mine.stride == stride && mine.mc == mc &&
        same_image(owner, src)) {
        let_go(mine);
        return true; // drawn again where it stood: as if never put
    }
    if (tronk && mine.on) settle(owner); // one held box for each owner
    if (held_boxes != 0 && held_box_near(first, stride))
        settle_held_in(left, top, left + SIDE - 1, top + SIDE - 1);
    if (!tronk || !running_unseen() || !owners_whole() ||
        any_in_box(owner_marks + TOGGLED * owner_count + first, stride))
        return false;
    if (held_map.size() != screen.size()) {
        held_map.assign(screen.size(), 0);
        held_pixels = held_map.data();
        held_pixel_count = held_map.size();
    }
    mine = {true, mc, left, top, first, stride};
    std::memcpy(held_src[owner].data(), src, held_src[owner].size());
    map_box(mine, 1);
    ++held_boxes;
    return true;
}

} // namespace pc::detail
