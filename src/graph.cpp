// The arena: setup, motion, shells, scanner and status panel.
// STAND-IN: globals and entry points so the other modules link and run; the
// real arena follows.
#include <algorithm>
#include <cmath>

#include "pc.h"
#include "tronk.h"

namespace tk {

std::array<robot, MAX_PROGS> robotdata{};                   // the tronk of each slot
std::array<scanbuftype, MAX_PROGS> scanbuf{};               // scanner working storage
std::int16_t Graphdriver = 0, Graphmode = 0;                // adapter and mode in use
double AspectRatio = 1.0;                                   // pixel width / height
float top_border, bottom_border, left_border, right_border; // arena edges, pixels
float xconv = 1.0F, yconv = 1.0F;                           // pixels per arena unit
std::int16_t xsize, ysize;                                  // image extent
std::int16_t shapesize, burstsize;                          // bytes of one image
image burst, bump, blank;                                   // explosion, collision, scratch
std::int16_t meterwidth;                                    // pixels of a full meter
float expdiv;                                               // e squared

// STAND-IN: graphics on, special variables created with their start values.
void init_robots() {
    int gd = pc::DETECT, gm = 4;
    pc::initgraph(&gd, &gm, "");
    Graphdriver = static_cast<std::int16_t>(gd);
    Graphmode = static_cast<std::int16_t>(gm);
    for (curr_prog = 0; curr_prog < no_of_progs; ++curr_prog) {
        robot& r = robotdata[curr_prog];
        r.xpos = create_var("XPOS");
        r.ypos = create_var("YPOS");
        r.dmge = create_var("DMGE");
        r.powr = create_var("POWR");
        r.xvel = create_var("XVEL");
        r.yvel = create_var("YVEL");
        r.aim = create_var("AIM");
        r.shot = create_var("SHOT");
        r.xpos->value = static_cast<float>(pc::rand() % 480 + 10);
        r.ypos->value = static_cast<float>(pc::rand() % 480 + 10);
        r.oldx = r.xpos->value;
        r.oldy = r.ypos->value;
        r.powr->value = 100.0F;
    }
    pc::setcolor(15);
    pc::setwritemode(pc::XOR_PUT);
}

void reset_video() {
    pc::restorecrtmode();
}
void draw_robots() {} // STAND-IN
float do_scan(float) {
    return 500.0F;
} // STAND-IN
void display_dmge(std::int16_t) {} // STAND-IN
std::int16_t xdrawshape(float, float, const image&) {
    return 0;
} // STAND-IN
std::int16_t xdrawburst(float, float) {
    return 1;
} // STAND-IN
void draw_shell_mark(float, float) {} // STAND-IN
int pixel_x(float x) {
    return static_cast<int>(std::clamp(x * xconv + left_border, -1e6F, 1e6F));
}
int pixel_y(float y) {
    return static_cast<int>(std::clamp(y * yconv + top_border, -1e6F, 1e6F));
}

} // namespace tk
