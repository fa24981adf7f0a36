// The arena: graphics start and geometry, the images, the special variables
// of every tronk, the frame, the status panel and the placement of the tronks;
// the per-turn update (motion, walls, collisions, shells, explosions), the
// scanner and the panel meters. Everything that moves is drawn by exclusive-or,
// so drawing it again removes it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "pc.h"
#include "tronk.h"

namespace tk {

std::array<robot, MAX_PROGS> robotdata{};     // the tronk of each slot
std::array<scanbuftype, MAX_PROGS> scanbuf{}; // scanner working storage
std::int16_t Graphdriver = 0, Graphmode = 0;  // adapter and mode in use
double AspectRatio = 1.0;                     // pixel width / height
float top_border = 0, bottom_border = 0;      // arena's top and bottom rows
float left_border = 0, right_border = 0;      // arena's left and right columns
float xconv = 1.0F, yconv = 1.0F;             // pixels per arena unit
std::int16_t xsize = 0, ysize = 0;            // image extent (0..xsize, 0..ysize)
std::int16_t shapesize = 0, burstsize = 0;    // bytes of one image
image burst, bump, blank;                     // explosion, collision, scratch
std::int16_t meterwidth = 0;                  // pixels of "DESTROYED!", a full meter
float expdiv = 0;                             // e squared, divisor of motion power

namespace {

constexpr float OFF_ARENA = -9.0e9F;    // where destroyed tronks are put
constexpr double PIXEL_LIMIT = 1.0e6;   // every pixel coordinate is clamped to +-this
constexpr double HALF_PI = 1.570796327; // a quarter turn in radians, as the scanner uses it
constexpr int BLAST_SQ = 400;           // squared blast radius
constexpr float SHELL_STEP = 33.0F;     // shell flight per turn
constexpr float CONTACT_NEAR = 22.0F;   // contact neighbourhood, units on each axis
constexpr float BEAM_HALF = 17.0F;      // sideways offsets below this lie in the beam
constexpr double SCAN_SLACK = 1.0e-5;   // a scan's rounding, at most, per unit of distance

int shape_ix = 0, shape_iy = 0; // top-left corner last computed by xdrawshape
int burst_ix = 0, burst_iy = 0; // top-left corner last computed by xdrawburst

// What is drawn in its lifetime belongs to slot s, whose colour the window
// shows it in; the owner before comes back after.
// Where nothing records who drew what, the owner is left alone: a record
// begins only as a window starts, never within such a lifetime.
struct owned_by {
    int before = -1;
    bool kept;
    explicit owned_by(int s) : kept(pc::drawing_recorded()) {
        if (!kept) return;
        before = pc::drawing_owner();
        pc::set_drawing_owner(s);
    }
    ~owned_by() {
        if (kept) pc::set_drawing_owner(before);
    }
    owned_by(const owned_by&) = delete;
    owned_by& operator=(const owned_by&) = delete;
};

// The slot whose image `shape` is; -1 for the burst, the bump and the rest.
// The images lie one robot apart in robotdata, so the distance from the first
// tells, without a search.
int owner_of(const image& shape) {
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(&robotdata[0].shape);
    const std::uintptr_t off = reinterpret_cast<std::uintptr_t>(&shape) - first; // wraps below
    if (off % sizeof(robot) != 0 || off / sizeof(robot) >= MAX_PROGS) return -1;
    return static_cast<int>(off / sizeof(robot));
}

// Truncates toward zero into the pixel range; NaN lands far off the screen.
inline int clamp_trunc(double v) {
    if (!(v > -PIXEL_LIMIT)) return static_cast<int>(-PIXEL_LIMIT);
    if (v > PIXEL_LIMIT) return static_cast<int>(PIXEL_LIMIT);
    return static_cast<int>(v);
}

// Arena point to the floating pixel point that the image primitives take.
float screen_x(float x) {
    return static_cast<float>(static_cast<double>(x) * xconv + left_border);
}
float screen_y(float y) {
    return static_cast<float>(static_cast<double>(y) * yconv + top_border);
}

void tone(unsigned hz) {
    if (soundstatus) pc::sound(hz);
}

// A tone of rand() % mod + add Hz; the random number is drawn only with sound on.
void random_tone(int mod, int add) {
    if (!soundstatus) return;
    pc::sound(static_cast<unsigned>(pc::rand() % mod + add));
}

// rand() % m, with 0 for an image too small to scatter dots over.
int rand_mod(int m) {
    int r = pc::rand();
    return m > 0 ? r % m : 0;
}

std::span<const std::uint8_t> view(const image& img) {
    return {img.data(), img.size()};
}

// Captures the image rectangle at the screen's top-left corner and erases it.
void capture_and_erase(image& img) {
    img.assign(pc::imagesize(0, 0, xsize, ysize), 0);
    pc::getimage(0, 0, xsize, ysize, img);
    pc::putimage(0, 0, view(img), pc::XOR_PUT);
}

// The top-left pixel of an image drawn centred on the floating pixel point (x, y).
struct corner {
    int x, y;
};
inline corner shape_corner(float x, float y) {
    return {clamp_trunc(static_cast<double>(x) - (xsize / 2)),
            clamp_trunc(static_cast<double>(y) - (ysize / 2))};
}

// The pixels of a shell mark at arena point (mx, my): row y, columns x1..x2.
struct mark_span {
    int x1, x2, y;
};
mark_span shell_mark_span(float mx, float my) {
    const double x = static_cast<double>(mx) * xconv + left_border;
    return {clamp_trunc(x), clamp_trunc(x + 1.0), pixel_y(my)};
}

/* ---- Setup ---------------------------------------------------------------- */

// The screen cannot be had: said on the console, and the run refused.
[[noreturn]] void fail(const std::string& message) {
    pc::printf("%s\n", message.c_str());
    refuse_start(message);
}

void start_graphics() {
    if (pc::registerbgidriver(pc::CGA_driver) < 0) fail("Cannot register CGA driver");
    if (pc::registerbgidriver(pc::EGAVGA_driver) < 0) fail("Cannot register EGA/VGA driver");
    if (pc::registerbgidriver(pc::Herc_driver) < 0) fail("Cannot register Hercules driver");
    int driver = pc::DETECT, mode = 4;
    pc::initgraph(&driver, &mode, "");
    Graphdriver = static_cast<std::int16_t>(driver);
    Graphmode = static_cast<std::int16_t>(mode);
    int e = pc::graphresult();
    if (e != pc::grOk) fail("Error " + std::to_string(e) + ": " + pc::grapherrormsg(e));
}

// Aspect ratio, borders, scale and image extent from the screen's size.
void set_geometry() {
    int xasp = 1, yasp = 1;
    pc::getaspectratio(&xasp, &yasp);
    AspectRatio =
        static_cast<double>(static_cast<std::int16_t>(xasp)) / static_cast<std::int16_t>(yasp);
    const int w = pc::getmaxx(), h = pc::getmaxy();
    top_border = static_cast<float>(h / 75);
    bottom_border = static_cast<float>(std::trunc(h - top_border));
    left_border = static_cast<float>(std::trunc(top_border) / AspectRatio);
    right_border = static_cast<float>(std::trunc(w - w / 4.5));
    xconv = static_cast<float>((right_border - left_border) / 500.0);
    yconv = static_cast<float>((bottom_border - top_border) / 500.0);
    xsize = static_cast<std::int16_t>(w / 40);
    ysize = static_cast<std::int16_t>(std::trunc(xsize * AspectRatio + 0.5));
}

// 40 white dots scattered in an ellipse around the image centre.
void make_burst() {
    for (int k = 0; k < 40; ++k) {
        double a = (pc::rand() % 360) * DEGRAD;
        int rx = rand_mod(xsize / 2);
        int ry = rand_mod(ysize / 2);
        pc::putpixel(static_cast<int>((xsize / 2) + std::sin(a) * rx),
                     static_cast<int>((ysize / 2) + std::cos(a) * ry), 15);
    }
    burstsize = static_cast<std::int16_t>(pc::imagesize(0, 0, xsize, ysize));
    capture_and_erase(burst);
}

// "##" (two rows on EGA and VGA). Text beyond the captured rectangle is
// cleared too, so the arena starts black.
void make_bump() {
    pc::outtextxy(0, 0, "##");
    int bottom = pc::textheight("#") - 1;
    if (Graphdriver == pc::EGA || Graphdriver == pc::VGA) {
        pc::outtextxy(0, pc::textheight("#") - 1, "##");
        bottom += pc::textheight("#") - 1;
    }
    capture_and_erase(bump);
    const int width = pc::textwidth("##");
    for (int y = 0; y <= bottom; ++y)
        for (int x = 0; x < width; ++x)
            if (x > xsize || y > ysize) pc::putpixel(x, y, 0);
}

// A white square with the slot letter in black.
void make_tronk_image(robot& r, int slot) {
    pc::setcolor(15);
    pc::rectangle(0, 0, xsize, ysize);
    pc::floodfill(1, 1, 15);
    pc::setcolor(0);
    char letter[2] = {static_cast<char>('A' + slot), '\0'};
    pc::outtextxy((xsize - pc::textwidth(letter)) / 2,
                  static_cast<int>(((ysize - pc::textheight(letter)) / 2) + 0.5), letter);
    capture_and_erase(r.shape);
}

void random_position(robot& r) {
    r.xpos() = static_cast<float>(pc::rand() % 480 + 10);
    r.ypos() = static_cast<float>(pc::rand() % 480 + 10);
}

// White everywhere between the screen's edge and the arena's frame.
void draw_frame() {
    pc::setcolor(15);
    pc::rectangle(0, 0, pc::getmaxx(), pc::getmaxy());
    pc::rectangle(static_cast<int>(left_border), static_cast<int>(top_border),
                  static_cast<int>(right_border), static_cast<int>(bottom_border));
    pc::floodfill(1, 1, 15);
}

// The damage meter's scale: a line with five ticks, in copy mode.
void draw_scale(const robot& r) {
    pc::setwritemode(pc::COPY_PUT);
    int yr = ((r.powry - r.dmgey) / 2) + r.dmgey;
    pc::line(r.textx, yr, r.textx + meterwidth, yr);
    int reach = pc::textheight("H") / 3;
    int step = std::max(meterwidth / 4, 1);
    for (int x = r.textx; x <= r.textx + meterwidth; x += step)
        pc::line(x, yr - reach, x, yr + reach);
    pc::setwritemode(pc::XOR_PUT);
}

// The fixed part of a slot's panel entry: scale, icon and name.
void draw_panel_entry(robot& r, int i) {
    r.textx = static_cast<std::int16_t>(right_border + 2.0 * left_border + xsize);
    r.opowrx = r.textx;
    r.texty = static_cast<std::int16_t>((pc::getmaxy() / 10) * i + top_border);
    r.dmgey = static_cast<std::int16_t>(r.texty + pc::textheight("M"));
    r.powry = static_cast<std::int16_t>(r.texty + 2 * pc::textheight("M"));
    draw_scale(r);
    xdrawshape(static_cast<float>(right_border + left_border + (xsize / 2)),
               static_cast<float>(r.texty + (ysize / 2)), r.shape);
    pc::outtextxy(r.textx, r.texty, r.name);
}

// Tries random spots until the tronk overlaps nothing on the screen.
void place_tronk(robot& r) {
    while (xdrawshape(screen_x(r.xpos()), screen_y(r.ypos()), r.shape) != 0) {
        xdrawshape(screen_x(r.xpos()), screen_y(r.ypos()), r.shape);
        random_position(r);
    }
    r.oldx = r.xpos();
    r.oldy = r.ypos();
}

// The spot under the start prompt while it is shown.
struct prompt_spot {
    int left = 0, top = 0;
    image saved;
};
prompt_spot under_prompt;

// Shows the start prompt, keeping what it covers.
void show_start_prompt() {
    pc::setcolor(15);
    const char* s = "Press any key to start battle";
    int tw = pc::textwidth(s), th = pc::textheight(s);
    double x = ((right_border - left_border) - tw) / 2.0;
    int y = (pc::getmaxy() - th) / 2;
    int left = static_cast<int>(x);
    image saved(pc::imagesize(left, y, static_cast<int>(x + tw), y + th));
    pc::getimage(left, y, static_cast<int>(x + tw), y + th, saved);
    pc::outtextxy(left, y, s);
    under_prompt = {left, y, std::move(saved)};
}

/* ---- Panel meters --------------------------------------------------------- */

// The power values seen to give one meter end. The end grows with the power
// (each step of its sum rounds the same way), so every power between two that
// gave the same end gives it too, and the division is only done outside them.
struct meter_span {
    bool known = false;               // an end has been measured
    float low = 0, high = 0;          // the lowest and highest power that gave it
    std::int16_t left = 0, width = 0; // the meter they were measured on
    std::int16_t end = 0;
};
std::array<meter_span, MAX_PROGS> power_spans;

constexpr double METER_HIGHEST = 32767.0; // ends beyond a 16-bit pixel column are not kept
constexpr double METER_LOWEST = -32768.0;

bool same_meter(const meter_span& m, const robot& r) {
    return m.known && m.left == r.textx && m.width == meterwidth;
}

// Where the power meter of slot s ends at power p.
std::int16_t power_meter_end(int s, const robot& r, float p) {
    meter_span& m = power_spans[s];
    if (p >= m.low && p <= m.high && same_meter(m, r)) return m.end;
    const double end = r.textx + p * static_cast<double>(meterwidth) / 100;
    const auto e = static_cast<std::int16_t>(end);
    if (!(end > METER_LOWEST && end < METER_HIGHEST)) return e;
    if (e == m.end && same_meter(m, r)) {
        m.low = std::min(m.low, p);
        m.high = std::max(m.high, p);
    } else {
        m = {true, p, p, r.textx, meterwidth, e};
    }
    return e;
}

[[gnu::noinline]] void update_power_meter(robot& r, int s) {
    const float p = r.powr();
    r.npowrx = power_meter_end(s, r, p);
    if (r.npowrx == r.opowrx) return;
    pc::setwritemode(pc::COPY_PUT);
    pc::line(r.opowrx - 10, r.powry, r.opowrx + 10, r.powry);
    pc::setcolor(0);
    if (p > 0)
        pc::line(r.textx, r.powry, r.npowrx, r.powry);
    else
        r.powr() = 0;
    pc::setcolor(15);
    pc::setwritemode(pc::XOR_PUT);
    r.opowrx = r.npowrx;
}

/* ---- Motion, walls and collisions ---------------------------------------- */

// The top-left corner of an image drawn at arena point (x, y).
corner arena_corner(float x, float y) {
    return shape_corner(screen_x(x), screen_y(y));
}

// xdrawshape from corner c.
std::int16_t xdraw_at(corner c, const image& shape) {
    shape_ix = c.x;
    shape_iy = c.y;
    if (shape_ix <= 0 || shape_iy <= 0) return 1;
    if (shape_ix > pc::getmaxx() || shape_iy > pc::getmaxy()) return 1;
    owned_by mine(owner_of(shape));
    const bool clear = pc::xor_put_matches(shape_ix, shape_iy, shape_ix + xsize, shape_iy + ysize,
                                           view(shape), {blank.data(), blank.size()});
    return clear ? 0 : 1;
}

void draw_at(float x, float y, const image& img) {
    xdraw_at(arena_corner(x, y), img);
}

void destroy_position(robot& r) {
    r.xpos() = r.ypos() = OFF_ARENA;
}

void limit_velocity(robot& r) {
    if (r.xvel() > 200) r.xvel() = 200;
    if (r.yvel() > 200) r.yvel() = 200;
    if (r.xvel() < -200) r.xvel() = -200;
    if (r.yvel() < -200) r.yvel() = -200;
}

// The current velocity follows the commanded one by at most 40 per turn.
void accelerate(float commanded, float& current) {
    if (commanded > current) {
        current += 40;
        if (current > commanded) current = commanded;
    }
    if (commanded < current) {
        current -= 40;
        if (current < commanded) current = commanded;
    }
}

// The motion power of the commanded velocity last paid by each slot: a tronk
// mostly keeps its velocity, so the cost is computed again only on a change.
struct motion_cost {
    float vx = std::nanf(""), vy = 0, div = 0; // never equal before the first payment
    double cost = 0;
};
std::array<motion_cost, MAX_PROGS> last_cost;

double power_cost(double x, double y) {
    return std::exp(std::sqrt(x * x + y * y) / 200 * 2) * 0.4 / expdiv;
}

double motion_power(int s, float vx, float vy) {
    motion_cost& m = last_cost[s];
    if (m.vx == vx && m.vy == vy && m.div == expdiv) return m.cost;
    m = {vx, vy, expdiv, power_cost(vx, vy)};
    return m.cost;
}

// What standing costs, the same for every tronk: kept for the divisor it was
// computed with.
motion_cost standing_cost;

double rest_power() {
    if (standing_cost.div != expdiv) standing_cost = {0, 0, expdiv, power_cost(0, 0)};
    return standing_cost.cost;
}

// Motion power from the commanded speed; without enough power the commands
// drop to 0 and the tronk coasts on its current velocity.
void charge_motion(robot& r, int s) {
    const double cost = motion_power(s, r.xvel(), r.yvel());
    if (r.powr() > cost)
        r.powr() = static_cast<float>(r.powr() - cost);
    else
        r.xvel() = r.yvel() = 0;
}

// A tronk at rest keeps its place: adding a zero step leaves a position as it
// is (no position is ever negative zero), so the step is only computed when moving.
void move_and_regenerate(robot& r) {
    if (r.cxvel != 0) r.xpos() = static_cast<float>(r.xpos() + r.cxvel / 200.0 * 10);
    if (r.cyvel != 0) r.ypos() = static_cast<float>(r.ypos() + r.cyvel / 200.0 * 10);
    // A tronk at rest pays a little less than it regains, so its power hovers
    // around 100 and the test goes either way: chosen without a branch.
    const float p = r.powr(), regained = static_cast<float>(p + 0.1);
    r.powr() = p < 100 ? regained : p;
}

// Shell marks never block tronks: they are lifted around every move.
void toggle_shell_marks() {
    for (int i = 0; i < no_of_progs; ++i)
        if (std::as_const(robotdata[i]).shot() > 0) shell_mark_of(i);
}

// Whether mark m has a pixel in the rectangle of the image drawn from c.
bool mark_within(const mark_span& m, corner c) {
    return m.y >= c.y && m.y <= c.y + ysize && m.x2 >= c.x && m.x1 <= c.x + xsize;
}

// Whether a shell in flight has a pixel of its mark in the rectangle of the
// image of a move drawn from corner `to`, or, with `old_too`, from `from`.
bool marks_under(corner from, corner to, bool old_too) {
    const corner o = old_too ? from : to;
    for (int i = 0; i < no_of_progs; ++i) {
        const robot& r = robotdata[i];
        if (!(r.shot() > 0)) continue;
        const mark_span m = shell_mark_span(r.mx, r.my);
        if (mark_within(m, to) || mark_within(m, o)) return true;
    }
    return false;
}

// The marks are lifted so that the move's contact test reads no mark.
// Exclusive-or leaves the same pixels in any order, and a test of a spot that
// holds no mark reads the same with the marks standing: they are lifted only
// for a contact. Where who drew each pixel is kept, the order counts where the
// box is drawn, so a mark under the old box is lifted too; a mark elsewhere
// is left standing.
bool lift_marks_for_move(corner from, corner to) {
    if (!caches_on() || pc::getwritemode() != pc::XOR_PUT) return true;
    return marks_under(from, to, pc::drawing_recorded());
}

// A tronk bumped to destruction: "DESTROYED!", and off the arena unless it
// is the mover, whose picture the caller removes.
void destroy_by_contact(int i, int s, damage_cause cause) {
    robot& b = robotdata[i];
    stop_running(i);
    note_destroyed(i, cause);
    draw_at(b.xpos(), b.ypos(), bump);
    random_tone(100, 0);
    draw_at(b.oldx, b.oldy, bump);
    display_dmge(static_cast<std::int16_t>(i));
    random_tone(100, 0);
    if (i != s) {
        draw_at(b.xpos(), b.ypos(), b.shape);
        destroy_position(b);
    }
    draw_at(b.oldx, b.oldy, bump);
}

// One running tronk in the mover's neighbourhood: bumped, slowed, damaged.
void bump_tronk(int i, int s, double damage, damage_cause cause) {
    robot& b = robotdata[i];
    random_tone(100, 0);
    draw_at(b.xpos(), b.ypos(), bump);
    random_tone(100, 0);
    b.xvel() /= 5;
    b.yvel() /= 5;
    b.cxvel /= 5;
    b.cyvel /= 5;
    random_tone(100, 0);
    b.dmge() = static_cast<float>(b.dmge() + damage);
    note_hit(i, damage, cause);
    display_dmge(static_cast<std::int16_t>(i));
    random_tone(100, 0);
    if (b.dmge() > 100)
        destroy_by_contact(i, s, cause);
    else
        draw_at(b.xpos(), b.ypos(), bump);
}

bool near_to(const robot& b, const robot& t) {
    return std::fabs(b.xpos() - t.xpos()) < CONTACT_NEAR &&
           std::fabs(b.ypos() - t.ypos()) < CONTACT_NEAR;
}

// A contact is ramming when another tronk stands in the mover's neighbourhood
// (a destroyed one stands off the arena), and a wall's otherwise.
damage_cause contact_cause(int s) {
    for (int i = 0; i < no_of_progs; ++i)
        if (i != s && near_to(robotdata[i], robotdata[s])) return damage_cause::ramming;
    return damage_cause::walls;
}

// The mover touched something: every running tronk near it takes the blow,
// and the mover goes back to where it was (or off the arena if destroyed).
void contact(int s) {
    robot& t = robotdata[s];
    const double damage =
        std::sqrt(static_cast<double>(t.cxvel) * t.cxvel + static_cast<double>(t.cyvel) * t.cyvel) *
        10 / 200;
    const damage_cause cause = contact_cause(s);
    for (int i = 0; i < no_of_progs; ++i)
        if (running[i] && near_to(robotdata[i], t)) bump_tronk(i, s, damage, cause);
    watch::trace_blow(s, cause);
    draw_at(t.xpos(), t.ypos(), t.shape);
    if (running[s]) {
        draw_at(t.oldx, t.oldy, t.shape);
        t.xpos() = t.oldx;
        t.ypos() = t.oldy;
    } else {
        destroy_position(t);
    }
}

// First half of the update: steer, pay, move, and redraw with the contact test.
[[gnu::noinline]] void motion_half(int s) {
    robot& t = robotdata[s];
    if (t.xvel() != t.cxvel || t.yvel() != t.cyvel) {
        // Only a change of velocity has anything to limit or follow.
        limit_velocity(t);
        accelerate(t.xvel(), t.cxvel);
        accelerate(t.yvel(), t.cyvel);
    }
    charge_motion(t, s);
    move_and_regenerate(t);
    update_power_meter(t, s);
    if (t.xpos() == t.oldx && t.ypos() == t.oldy) return;
    tone(20);
    // Both corners are found once: the marks' test and the drawings take them.
    const corner from = arena_corner(t.oldx, t.oldy), to = arena_corner(t.xpos(), t.ypos());
    const bool lifted = lift_marks_for_move(from, to);
    if (lifted) toggle_shell_marks();
    xdraw_at(from, t.shape);
    if (xdraw_at(to, t.shape) != 0) {
        if (!lifted) toggle_shell_marks();
        contact(s);
        if (!lifted) toggle_shell_marks();
    }
    if (lifted) toggle_shell_marks();
    t.oldx = t.xpos();
    t.oldy = t.ypos();
}

// The bits of f without its sign: 0 for either zero.
std::uint32_t magnitude_bits(float f) {
    std::uint32_t u = 0;
    std::memcpy(&u, &f, sizeof u);
    return u << 1;
}

// motion_half of a tronk at rest where it is drawn, on values read once:
// nothing to steer, move or draw; it pays for standing and regains power, and
// its meter is drawn again only when the end moves. False, with nothing done,
// when the tronk is not at rest.
bool rest_half(robot& t, int s) {
    const float vx = t.own[XVEL_VAR].value, vy = t.own[YVEL_VAR].value;
    if ((magnitude_bits(t.cxvel) | magnitude_bits(t.cyvel) | magnitude_bits(vx) |
         magnitude_bits(vy)) != 0)
        return false;
    if (t.own[XPOS_VAR].value != t.oldx || t.own[YPOS_VAR].value != t.oldy) return false;
    // Either zero, of either sign, costs what standing costs.
    const double cost = rest_power();
    float p = t.own[POWR_VAR].value;
    const bool paid = p > cost;
    if (paid)
        p = static_cast<float>(p - cost);
    else
        t.xvel() = t.yvel() = 0;
    p = p < 100 ? static_cast<float>(p + 0.1) : p;
    t.own[POWR_VAR].value = p;
    const meter_span& m = power_spans[s];
    if (p >= m.low && p <= m.high && same_meter(m, t) && m.end == t.opowrx) {
        t.npowrx = t.opowrx;
        // Until something changes, the next updates find the same.
        t.resting = paid;
        t.rest_cost = cost;
        t.quiet_low = m.low;
        t.quiet_high = m.high;
    } else {
        update_power_meter(t, s);
    }
    return true;
}

/* ---- Shells and explosions ------------------------------------------------ */

// The blast damages every tronk within 20 units, running or not.
void blast_tronk(int i, float x, float y) {
    robot& b = robotdata[i];
    random_tone(200, 0);
    const double dx = static_cast<double>(x) - std::as_const(b).xpos();
    const double dy = static_cast<double>(y) - std::as_const(b).ypos();
    const double d2 = dx * dx + dy * dy;
    if (!(d2 < BLAST_SQ)) return;
    const double hurt = (1 - d2 / BLAST_SQ) * 19.5;
    b.dmge() = static_cast<float>(b.dmge() + hurt);
    note_hit(i, hurt, damage_cause::shells);
    display_dmge(static_cast<std::int16_t>(i));
    if (b.dmge() > 100) {
        stop_running(i);
        note_destroyed(i, damage_cause::shells);
        draw_at(b.oldx, b.oldy, b.shape);
        destroy_position(b);
    }
}

void burst_of(int s, float x, float y) {
    owned_by mine(s);
    xdrawburst(x, y);
}

void explode(int s) {
    const robot& t = robotdata[s];
    const float bx = screen_x(t.mx), by = screen_y(t.my);
    burst_of(s, bx, by);
    for (int i = 0; i < no_of_progs; ++i)
        blast_tronk(i, t.mx, t.my);
    watch::trace_blow(s, damage_cause::shells);
    tone(200);
    burst_of(s, bx, by);
}

// Second half of the update: the slot's shell flies one step or explodes.
[[gnu::noinline]] void shell_half(int s) {
    robot& t = robotdata[s];
    if (!(t.shot() > 0)) return;
    shell_mark_of(s);
    t.shot() -= SHELL_STEP;
    tone(200);
    const float rng = t.shot() < 0 ? t.mr : t.mr - t.shot();
    t.mx = static_cast<float>(t.omx + static_cast<double>(t.sinma) * rng);
    t.my = static_cast<float>(t.omy - static_cast<double>(t.cosma) * rng);
    if (rng == t.mr)
        explode(s);
    else
        shell_mark_of(s);
}

/* ---- Scanner --------------------------------------------------------------- */

constexpr double WHOLE_TURNS_EXACT = 0x1p52; // below this 360 k is exact for the k of a

// a minus the whole turns in it, a zero of either sign where none is left:
// fmod's value without its loop. The quotient rounded is k or k + 1 away from
// zero (k the true whole turns, which are representable), so the remainder
// a - 360 k', exact as it is smaller than a, is moved at most one turn.
double turns_removed(double a) {
    if (!(std::fabs(a) < WHOLE_TURNS_EXACT)) return std::fmod(a, 360.0);
    const double r = a - 360.0 * std::trunc(a / 360.0);
    if (a > 0) return r < 0 ? r + 360 : r;
    return r > 0 ? r - 360 : r;
}

// Reduces a direction like repeated steps of 360 would: above 360 into
// (0, 360], below -360 into [-360, 0), anything between unchanged.
double normalise_angle(double a) {
    if (a > 360) {
        a = turns_removed(a);
        return a == 0 ? 360.0 : a;
    }
    if (a < -360) {
        a = turns_removed(a);
        return a == 0 ? -360.0 : a;
    }
    return a;
}

void draw_beam(float x, float y, const beam& b) {
    const double px = b.sin_t1 * 15, py = b.cos_t1 * 15;
    pc::line(pixel_x(x), pixel_y(y), pixel_x(static_cast<float>(x + px)),
             pixel_y(static_cast<float>(y - py)));
}

// With W = dx cos t1 - dy sin t1 and R = dy cos t1 + dx sin t1 the true
// offsets at distance d: offsets_of rounds the bearing (|t2| <= pi) and t3
// (|t3| < 10 for |t1| <= 6.3) to floats, 2^-24 of each, and the distance and
// both products, 2^-24 each; sine and cosine move no faster than the angle,
// so its width and rng are within 1e-6 d of W and R. The margin, SCAN_SLACK of
// |dx| + |dy| >= d, is ten times that. Not a number or an infinity compares
// false: such tronks are measured in full.
inline bool surely_missed(double dx, double dy, const beam& b) {
    if (dx == 0 && dy == 0) return true; // the scanning tronk itself: rng 0
    const double along = dy * b.cos_t1 + dx * b.sin_t1;
    const double side = dx * b.cos_t1 - dy * b.sin_t1;
    const double margin = SCAN_SLACK * (std::fabs(dx) + std::fabs(dy));
    return along < -margin || std::fabs(side) > BEAM_HALF + margin;
}

// The two tones of measuring a tronk draw their numbers from the sequence;
// unheard, the scan draws them all at once (TONES_MEASURED for each tronk).
constexpr unsigned TONES_MEASURED = 2;

// Tronk i as the beam sees it, giving its tones when `tones`. A tronk that
// the beam surely misses keeps the fill of its entry (not a number: never a
// candidate) and costs no trigonometry.
void measure(int i, float x, float y, const beam& b, bool tones) {
    if (tones) random_tone(1000, 10000);
    scanbuf[i].idx = static_cast<std::int8_t>(i);
    const robot& r = robotdata[i]; // read only: a scanned tronk may stay at rest
    const double dx = static_cast<double>(r.xpos()) - x;
    const double dy = static_cast<double>(y) - r.ypos();
    if (tones) random_tone(1000, 10000);
    if (b.sure && surely_missed(dx, dy, b)) return;
    const beam_offsets o = offsets_of(dx, dy, b.t1);
    scanbuf[i].width = o.width;
    scanbuf[i].rng = o.rng;
}

// Distance from (x, y) to the wall that the beam meets. The wall is chosen by
// the true direction, dir in [0, 360]; the straight axis directions need no line.
double wall_range(double x, double y, double dir, const beam& b) {
    if (dir == 0 || dir == 360) return y;
    if (dir == 90) return 500 - x;
    if (dir == 180) return 500 - y;
    if (dir == 270) return x;
    const double m = -b.cot_t1, c = y - x * m;
    double wx = 0, wy = c;
    if (double tx = -c / m; tx >= 0 && tx <= 500 && (dir >= 270 || dir <= 90)) {
        wx = tx;
        wy = 0;
    } else if (double ry = m * 500 + c; ry >= 0 && ry <= 500 && dir <= 180) {
        wx = 500;
        wy = ry;
    } else if (double bx = (500 - c) / m; bx >= 0 && bx <= 500 && dir >= 90 && dir <= 270) {
        wx = bx;
        wy = 500;
    }
    return std::sqrt((wx - x) * (wx - x) + (wy - y) * (wy - y));
}

// The nearest candidate ahead within the beam, or 9.0e9.
float nearest_in_beam() {
    float best = 9.0e9F;
    for (int i = 0; i < no_of_progs; ++i)
        if (in_beam({scanbuf[i].rng, scanbuf[i].width}) && scanbuf[i].rng < best)
            best = scanbuf[i].rng;
    return best;
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

void bind_variables(robot& r) {
    static constexpr std::array<const char*, OWN_VARIABLES> names = {
        "XPOS", "YPOS", "DMGE", "POWR", "XVEL", "YVEL", "AIM", "SHOT"};
    for (std::size_t i = 0; i < names.size(); ++i)
        link_var(&r.own[i], names[i]);
    r.bound = true;
    random_position(r);
    r.oldx = r.xpos();
    r.oldy = r.ypos();
    r.xvel() = r.yvel() = 0;
    r.cxvel = r.cyvel = 0;
    r.aim() = r.shot() = r.dmge() = 0;
    r.powr() = 100.0F;
    delay[curr_prog] = 0;
}

bool begin_arena() {
    start_graphics();
    set_geometry();
    return show_title();
}

void show_arena() {
    end_title();
    meterwidth = static_cast<std::int16_t>(pc::textwidth("DESTROYED!"));
    expdiv = static_cast<float>(std::exp(2.0));
    make_burst();
    make_bump();
    shapesize = static_cast<std::int16_t>(pc::imagesize(0, 0, xsize, ysize));
    for (curr_prog = 0; curr_prog < no_of_progs; ++curr_prog) {
        make_tronk_image(robotdata[curr_prog], curr_prog);
        bind_variables(robotdata[curr_prog]);
    }
    blank.assign(2 * static_cast<std::size_t>(shapesize), 0);
    draw_frame();
    pc::setcolor(0);
    for (int i = 0; i < no_of_progs; ++i) {
        draw_panel_entry(robotdata[i], i);
        place_tronk(robotdata[i]);
    }
    pc::forget_afterglow(); // the images were made in the corner and wiped: no glow
    show_start_prompt();
}

void end_start_prompt() {
    pc::putimage(under_prompt.left, under_prompt.top, view(under_prompt.saved), pc::COPY_PUT);
    under_prompt = {};
}

void init_robots() {
    begin_arena();
    show_arena();
    end_start_prompt();
}

void reset_video() {
    pc::restorecrtmode();
}

void draw_robots() {
    const int s = curr_prog;
    robot& t = robotdata[s];
    if (running[s] && !(caches_on() && (still_resting(t) || rest_half(t, s)))) motion_half(s);
    if (std::as_const(t).shot() > 0) shell_half(s);
    pc::nosound();
}

beam_offsets offsets_of(double dx, double dy, float t1) {
    float t2;
    if (dy == 0)
        t2 = static_cast<float>(dx < 0 ? -HALF_PI : HALF_PI);
    else
        t2 = static_cast<float>(std::atan2(dx, dy));
    const float t3 = static_cast<float>(static_cast<double>(t2) - t1);
    const float r = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    return {static_cast<float>(std::cos(static_cast<double>(t3)) * r),
            static_cast<float>(std::sin(static_cast<double>(t3)) * r)};
}

bool in_beam(beam_offsets o) {
    return o.rng > 0 && std::fabs(o.width) < BEAM_HALF;
}

// A beam's trigonometry by its angle. The angles of a battle's scans come
// round again (a sweep steps through the same few hundred) and give the same
// values each time, so each is worked out once while it stays in the table.
// Its place is the angle counted in BEAM_TRIGS steps over the two turns that
// t1 spans: apart for whole degrees, which most scans take.
struct beam_trig {
    std::uint32_t bits; // of t1
    bool known;
    double sin_t1, cos_t1, cot_t1;
};
constexpr std::size_t BEAM_TRIGS = 2048;
constexpr double BEAM_TRIG_STEPS = BEAM_TRIGS / (8 * HALF_PI); // to the radian
std::array<beam_trig, BEAM_TRIGS> beam_trigs{};

beam_trig& trig_place(float t1) {
    const double at = static_cast<double>(t1) * BEAM_TRIG_STEPS;
    const bool near = at > -static_cast<double>(BEAM_TRIGS) && at < BEAM_TRIGS; // NaN is not
    return beam_trigs[near ? static_cast<std::size_t>(static_cast<long>(at) + BEAM_TRIGS) %
                                 BEAM_TRIGS
                           : 0];
}

beam beam_along(float t1, bool sure) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &t1, sizeof bits);
    beam_trig& known = trig_place(t1);
    if (!known.known || known.bits != bits) {
        const double a = t1;
        known = {bits, true, std::sin(a), std::cos(a), std::tan(HALF_PI - t1)};
    }
    return {t1, known.sin_t1, known.cos_t1, known.cot_t1, sure};
}

// The scan's own test, for those outside: the scan calls surely_missed,
// which the compiler puts in line (this one it would call).
bool beam_misses(double dx, double dy, const beam& b) {
    return surely_missed(dx, dy, b);
}

float do_scan(float angle) {
    std::memset(scanbuf.data(), 0xFF, sizeof scanbuf);
    const double tangle = normalise_angle(angle);
    const float t1 = static_cast<float>(tangle * DEGRAD);
    const robot& t = robotdata[curr_prog];
    const float x = t.xpos(), y = t.ypos();
    owned_by mine(curr_prog);
    // The beam is drawn by exclusive-or and drawn again before anything reads
    // or shows the screen: without a window nobody ever sees it.
    const bool shown = pc::drawings_shown(), kept = caches_on();
    const bool seen = shown || pc::getwritemode() != pc::XOR_PUT || !kept;
    // Without a window, or while the battle runs unseen, no speaker sounds:
    // the scan's many tones are not given.
    const bool heard = shown || !kept;
    const beam b = beam_along(t1, kept);
    if (seen) draw_beam(x, y, b);
    // Measuring draws nothing else, so the unheard tones' numbers can go first.
    if (!heard && soundstatus) pc::rand_skip(TONES_MEASURED * static_cast<unsigned>(no_of_progs));
    for (int i = 0; i < no_of_progs; ++i)
        measure(i, x, y, b, heard);
    tone(15000);
    const double wallrng = wall_range(x, y, tangle < 0 ? tangle + 360 : tangle, b);
    const float rng = nearest_in_beam();
    if (seen) draw_beam(x, y, b);
    pc::nosound();
    if (rng > wallrng) return static_cast<float>(wallrng);
    const double u = pc::rand() / 32767.0;
    return static_cast<float>(-(rng + rng * (0.5 - u) * t.dmge() / 100 * 0.4));
}

namespace {

// Whether row[first..last] all hold v (none do when last < first): eight
// bytes at a time, then one by one.
bool all_equal(const std::uint8_t* row, long long first, long long last, std::uint8_t v) {
    const std::uint64_t every = 0x0101010101010101ULL * v; // v in each byte
    std::uint64_t differs = 0;
    long long x = first;
    for (; x + 7 <= last; x += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, row + x, sizeof w);
        differs |= w ^ every;
    }
    for (; x <= last; ++x)
        differs |= static_cast<std::uint8_t>(row[x] ^ v);
    return differs == 0;
}

// Whether the damage meter's row of r already holds what its two lines in
// copy mode, the standing colour and one pixel high, would leave there: black
// from textx to `end`, white on to the full meter's end, cut to the screen.
// Whatever else stands on the row, a shell mark crossing it say, differs.
bool meter_shows(const robot& r, int end) {
    const long long y = r.dmgey, black0 = std::min<int>(r.textx, end);
    const long long black1 = std::max<int>(r.textx, end);
    if (y < 0 || y > pc::getmaxy()) return true; // no line reaches the screen
    const long long from = std::max(black0, 0LL);
    const long long to =
        std::min<long long>(std::max<long long>(black1, r.textx + meterwidth), pc::getmaxx());
    const std::uint8_t* screen = pc::screen_pixels();
    if (screen == nullptr) return false;
    const std::uint8_t* row = screen + y * (pc::getmaxx() + 1LL);
    const auto white = static_cast<std::uint8_t>(pc::getcolor());
    const long long last_black = std::min(black1, to), first_white = std::max(last_black + 1, from);
    return all_equal(row, from, last_black, 0) && all_equal(row, first_white, to, white);
}

} // namespace

void display_dmge(std::int16_t i) {
    const robot& r = robotdata[i];
    const float d = r.dmge();
    if (d > 100) {
        pc::bar(r.textx, r.dmgey, r.textx + 10 * pc::textwidth("M"), r.dmgey + pc::textheight("M"));
        pc::setcolor(0);
        pc::outtextxy(r.textx, r.dmgey, "DESTROYED!");
    } else {
        pc::setwritemode(pc::COPY_PUT);
        pc::setcolor(15);
        const int end = static_cast<int>(r.textx + d * static_cast<double>(meterwidth) / 100);
        // Without a window only the pixels are seen: a meter that stands as
        // it would be drawn needs no drawing.
        if (!(!pc::drawings_shown() && caches_on() && meter_shows(r, end))) {
            pc::line(r.textx, r.dmgey, r.textx + meterwidth, r.dmgey);
            pc::setcolor(0);
            pc::line(r.textx, r.dmgey, end, r.dmgey);
        }
        pc::setwritemode(pc::XOR_PUT);
    }
    pc::setcolor(15);
}

// Draws by exclusive-or and tells whether the spot was black before: the
// read-back equals the shape exactly when nothing was under it.
std::int16_t xdrawshape(float x, float y, const image& shape) {
    return xdraw_at(shape_corner(x, y), shape);
}

std::int16_t xdrawburst(float x, float y) {
    burst_ix = clamp_trunc(static_cast<double>(x) - (xsize / 2));
    burst_iy = clamp_trunc(static_cast<double>(y) - (ysize / 2));
    if (burst_ix <= 0 || burst_iy <= 0) return 1;
    if (burst_ix > pc::getmaxx() || burst_iy > pc::getmaxy()) return 1;
    pc::putimage(burst_ix, burst_iy, view(burst), pc::XOR_PUT);
    return 0;
}

void shell_mark_of(int s) {
    owned_by mine(s);
    draw_shell_mark(robotdata[s].mx, robotdata[s].my);
}

void draw_shell_mark(float mx, float my) {
    const mark_span m = shell_mark_span(mx, my);
    if (m.x2 < 0 || m.x1 > pc::getmaxx() || m.y < 0 || m.y > pc::getmaxy()) return;
    pc::line(m.x1, m.y, m.x2, m.y);
}

int pixel_x(float x) {
    return clamp_trunc(static_cast<double>(x) * xconv + left_border);
}
int pixel_y(float y) {
    return clamp_trunc(static_cast<double>(y) * yconv + top_border);
}

} // namespace tk
