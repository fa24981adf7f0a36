// The window module (SDL2): shows the current screen scaled by a whole
// factor across and to a 4:3 picture, turns key events into getch codes and
// plays the speaker (speaker.cpp). The game has one thread, so events are
// handled and the picture presented (at most at the display rate, and only
// when it changed) from the calls that wait or are made often. Loaded by the
// emulated PC when a window opens; it reaches the PC only through `core`.
#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "speaker.h"
#include "window_module.h"

// Beside pc::detail, so that these Backend functions of the same names are the
// module's own and a call can never reach the loader's by mistake.
namespace pc::sdl {

using detail::AdapterInfo;
using detail::KeyFeed;
using detail::Picture;
using detail::WindowBackend;
using detail::WindowCore;

void window_stop();
void pump(bool force = false);
namespace {

const WindowCore* core = nullptr; // the emulated PC that loaded us
SDL_Window* window = nullptr;     // open window, or null
SDL_Renderer* renderer = nullptr; // its renderer
SDL_Texture* texture = nullptr;   // the screen, in RGB
int tex_w = 0, tex_h = 0;         // size of `texture`
bool closed = false;              // the window was open and has been closed
bool video_up = false;            // SDL video initialised by us
long long looked_at = 0;          // cheap_ms() when the frame was last looked at
bool stale = true;                // the window needs a full redraw
KeyFeed keys{core};               // key codes into the PC, counted
bool fading = false;              // the last picture's afterglow still fades
bool keeps_frame = false;         // the renderer's output keeps its pixels between frames

constexpr Uint32 FRAME_MS = 16; // about 60 frames a second

// ---- Picture -----------------------------------------------------------------

// The largest size of a w x h picture's shape within out_w x out_h.
SDL_Rect fitted(int w, int h, int out_w, int out_h) {
    double f = std::min(static_cast<double>(out_w) / w, static_cast<double>(out_h) / h);
    return SDL_Rect{0, 0, std::max(1, static_cast<int>(w * f + 0.5)),
                    std::max(1, static_cast<int>(h * f + 0.5))};
}

// Where a picture of w x h goes in the output: as large as it fits keeping
// its shape, centred; a whole multiple when the output is one.
SDL_Rect picture_rect(int w, int h, int out_w, int out_h) {
    SDL_Rect r = fitted(w, h, out_w, out_h);
    r.x = (out_w - r.w) / 2;
    r.y = (out_h - r.h) / 2;
    return r;
}

// The usable part of the display that holds the window.
SDL_Rect usable_bounds() {
    SDL_Rect usable{};
    int d = std::max(0, SDL_GetWindowDisplayIndex(window));
    if (SDL_GetDisplayUsableBounds(d, &usable) != 0) SDL_GetDisplayBounds(d, &usable);
    return usable;
}

// A window grown past the display's edge would hide what grew (the pane is on
// the right), and nothing else moves it back when there is no window manager:
// it slides left and up as far as it must, never past the top left corner.
void keep_on_display(int w, int h) {
    SDL_Rect usable = usable_bounds();
    if (usable.w <= 0 || usable.h <= 0) return;
    int x = 0, y = 0;
    SDL_GetWindowPosition(window, &x, &y);
    int nx = std::max(usable.x, std::min(x, usable.x + usable.w - w));
    int ny = std::max(usable.y, std::min(y, usable.y + usable.h - h));
    if (nx != x || ny != y) SDL_SetWindowPosition(window, nx, ny);
}

// The window's new size for a picture of a new shape at scale k, shrunk to a
// smaller whole scale where the display is too narrow for it.
void resize_for(const Picture& p, int k) {
    SDL_Rect usable = usable_bounds();
    if (usable.w > 0 && usable.h > 0)
        k = std::max(1, std::min({k, usable.w / p.width, usable.h / p.height}));
    SDL_SetWindowSize(window, p.width * k, p.height * k);
    keep_on_display(p.width * k, p.height * k);
}

// A picture of a new size (the pane opened or closed) gets a texture of its
// size, and the window keeps its scale: it grows or shrinks beside the screen.
// The picture is opaque: a texture without alpha is copied, not blended (a
// blend costs the software renderer several times the copy), in the format
// of the window's own pixels.
bool ensure_texture(const Picture& p) {
    if (texture && tex_w == p.width && tex_h == p.height) return true;
    if (texture) SDL_DestroyTexture(texture);
    int out_w = 0, out_h = 0;
    SDL_GetWindowSize(window, &out_w, &out_h);
    int k = tex_h > 0 ? std::max(1, out_h / tex_h) : 0;
    if (k > 0 && !(SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED)) resize_for(p, k);
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                p.width, p.height);
    tex_w = p.width;
    tex_h = p.height;
    return texture != nullptr;
}

// The changed rows alone, each band scaled to its band of the output: on a large
// window rescaling the whole screen for every change costs several times more
// than the battle. Only a renderer whose output keeps the last frame's pixels
// (the software one draws into the window's own image), and only a whole
// scale, where a band of rows lands on exactly the pixels it has in the
// whole picture; otherwise false, and the whole picture is drawn.
bool draw_bands(const Picture& p, const SDL_Rect& dst) {
    if (!keeps_frame || dst.h % p.height != 0 || dst.w % p.width != 0) return false;
    int k = dst.h / p.height;
    for (const detail::RowBand& b : std::span(p.bands, static_cast<std::size_t>(p.band_count))) {
        SDL_Rect src{0, b.first, p.width, b.last - b.first};
        SDL_Rect band{dst.x, dst.y + b.first * k, dst.w, src.h * k};
        SDL_RenderCopy(renderer, texture, &src, &band);
    }
    return true;
}

void draw_picture(const Picture& p, bool whole) {
    int out_w = 0, out_h = 0;
    SDL_GetRendererOutputSize(renderer, &out_w, &out_h);
    SDL_Rect dst = picture_rect(p.width, p.height, out_w, out_h);
    if (whole || !draw_bands(p, dst)) {
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, &dst);
    }
    SDL_RenderPresent(renderer);
}

// Milliseconds of a clock that costs a tenth of SDL's to read, as coarse as
// the system's tick: pump reads it at every drawing of a battle at full
// speed, and a frame a few milliseconds late is not seen.
long long cheap_ms() {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
#else
    return static_cast<long long>(SDL_GetTicks64());
#endif
}

// Shows the presenter's picture when it changed: a window left open on a
// still screen costs next to nothing.
void present() {
    if (!renderer) return;
    looked_at = cheap_ms();
    if (stale) core->picture_reset();
    Picture p = core->picture(SDL_GetTicks());
    fading = p.fading;
    bool whole = stale || texture == nullptr || tex_w != p.width || tex_h != p.height;
    if (!ensure_texture(p)) return;
    if (p.first == p.last && !stale) return;
    for (const detail::RowBand& b : std::span(p.bands, static_cast<std::size_t>(p.band_count))) {
        SDL_Rect rows{0, b.first, p.width, b.last - b.first};
        SDL_UpdateTexture(texture, &rows, p.rgb + static_cast<std::size_t>(b.first) * p.width,
                          p.width * 4);
    }
    draw_picture(p, whole);
    stale = false;
}

// ---- Events ------------------------------------------------------------------

struct KeyMap {
    SDL_Keycode sym;
    int scan; // extended scan code
};
constexpr KeyMap extended_keys[] = {
    {SDLK_F1, 59},     {SDLK_F2, 60},     {SDLK_F3, 61},  {SDLK_F4, 62},     {SDLK_F5, 63},
    {SDLK_F6, 64},     {SDLK_F7, 65},     {SDLK_F8, 66},  {SDLK_F9, 67},     {SDLK_F10, 68},
    {SDLK_F11, 133},   {SDLK_F12, 134},   {SDLK_UP, 72},  {SDLK_DOWN, 80},   {SDLK_LEFT, 75},
    {SDLK_RIGHT, 77},  {SDLK_HOME, 71},   {SDLK_END, 79}, {SDLK_PAGEUP, 73}, {SDLK_PAGEDOWN, 81},
    {SDLK_INSERT, 82}, {SDLK_DELETE, 83},
};

void key_down(const SDL_KeyboardEvent& e) {
    SDL_Keycode s = e.keysym.sym;
    for (const KeyMap& m : extended_keys)
        if (m.sym == s) return keys.extended(m.scan);
    switch (s) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return keys.key(13);
    case SDLK_BACKSPACE: return keys.key(8);
    case SDLK_ESCAPE: return keys.key(27);
    case SDLK_TAB: return keys.key(9);
    default: break;
    }
    // Control and a letter give the control codes 1..26; they bring no text event.
    if ((e.keysym.mod & KMOD_CTRL) && !(e.keysym.mod & KMOD_ALT) && s >= SDLK_a && s <= SDLK_z)
        keys.key(static_cast<int>(s - SDLK_a) + 1);
}

void text_input(const char* text) {
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c >= 32 && c < 127) keys.key(c); // characters beyond ASCII have no PC key here
    }
}

void destroy_window() {
    if (texture) SDL_DestroyTexture(texture);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    texture = nullptr;
    renderer = nullptr;
    window = nullptr;
    tex_w = tex_h = 0;
    stale = true;
    core->picture_stop();
}

// Closing the window aborts the battle when that is asked for, and ends the
// program otherwise. Once closed, nothing waits for the window any more.
void close_window() {
    if (!core->close_means_abort()) core->exit(0);
    keys.extended(KEY_F10);
    tone_off();
    destroy_window();
    closed = true;
}

// A window resized by its user takes the picture's shape at the size it was
// given, so no bands of black stay beside the picture; a maximised or full
// screen window keeps the size the desktop gave it.
void keep_shape(int w, int h) {
    if (tex_w <= 0 || tex_h <= 0) return;
    if (SDL_GetWindowFlags(window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN)) return;
    SDL_Rect r = fitted(tex_w, tex_h, w, h);
    if (std::abs(r.w - w) > 1 || std::abs(r.h - h) > 1) SDL_SetWindowSize(window, r.w, r.h);
}

// The whole frame is drawn again at the next chance.
void look_again() {
    looked_at = 0;
    stale = true;
}

void handle(const SDL_Event& e) {
    switch (e.type) {
    case SDL_QUIT: close_window(); break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE)
            close_window();
        else if (e.window.event == SDL_WINDOWEVENT_RESIZED)
            keep_shape(e.window.data1, e.window.data2), look_again();
        else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                 e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
            look_again();
        break;
    case SDL_KEYDOWN: key_down(e.key); break;
    case SDL_TEXTINPUT: text_input(e.text.text); break;
    default: break;
    }
}

void handle_events() {
    SDL_Event e;
    while (window && SDL_PollEvent(&e))
        handle(e);
}

// Under X the accelerated renderers are often a GL emulated on the processor
// with a thread per core; the software renderer drawing straight into the
// window's shared image costs a fraction of that. SDL_RENDER_DRIVER and
// SDL_FRAMEBUFFER_ACCELERATION in the environment still choose otherwise.
void prefer_software(const char* driver) {
    if (std::strcmp(driver, "x11") != 0) return;
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
}

// The preferred renderer, or SDL's own choice when that one cannot be made.
SDL_Renderer* create_renderer() {
    if (SDL_Renderer* r = SDL_CreateRenderer(window, -1, 0)) return r;
    SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
    SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    return SDL_CreateRenderer(window, -1, 0);
}

// The software renderer draws into the window's image, which holds the last
// frame until drawn over; other renderers' buffers are undefined after a present.
bool keeps_last_frame(SDL_Renderer* r) {
    SDL_RendererInfo info{};
    return SDL_GetRendererInfo(r, &info) == 0 && info.name && !std::strcmp(info.name, "software");
}

// Waits for an event and handles it, up to `left` ms (-1: until one comes). While the program
// waits it draws nothing, so the screen is looked at once as a wait begins and after that redrawn
// only when the window asks for it or an afterglow fades, a frame at a time: a title, a prompt
// waiting for a key or a pause between two passes sleeps until an event or its end.
void wait_step(int left) {
    const bool due = stale || fading;
    const int frame = static_cast<int>(FRAME_MS);
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, due && (left < 0 || left > frame) ? frame : left)) handle(e);
    if (stale || fading) present();
    speaker_rest(SDL_GetTicks());
}

// The largest whole scale of the picture that fits the usable part of the
// display with the window's frame, where the desktop tells its size.
void open_scaled(const AdapterInfo& ad) {
    int w = ad.width, h = ad.width * 3 / 4 + detail::STATUS_BAR_HEIGHT;
    SDL_Rect usable = usable_bounds();
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0)
        top = left = bottom = right = 0;
    int k = 1;
    if (usable.w > 0 && usable.h > 0)
        k = std::max(1, std::min((usable.w - left - right) / w, (usable.h - top - bottom) / h));
    SDL_SetWindowSize(window, w * k, h * k);
    SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    SDL_ShowWindow(window);
}

} // namespace

bool window_start(Adapter a, std::string* why) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("SDL_VIDEODRIVER")) {
        *why = "DISPLAY is not set";
        return false;
    }
    // With only an X display named, SDL need not probe for Wayland first.
    if (!std::getenv("WAYLAND_DISPLAY")) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); // our handlers restore and end
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        *why = SDL_GetError();
        return false;
    }
    video_up = true;
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || !std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy")) {
        *why = "no display server";
        window_stop();
        return false;
    }
    prefer_software(driver);
    const AdapterInfo& ad = core->adapter(a);
    window = SDL_CreateWindow("BATTLE RIZOVA", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                              ad.width, ad.width * 3 / 4 + detail::STATUS_BAR_HEIGHT,
                              SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (window) open_scaled(ad);
    if (window) renderer = create_renderer();
    if (!renderer) {
        *why = SDL_GetError();
        window_stop();
        return false;
    }
    keeps_frame = keeps_last_frame(renderer);
    SDL_StartTextInput();
    speaker_open();
    present();
    return true;
}

void window_stop() {
    speaker_close();
    destroy_window();
    if (video_up) SDL_Quit();
    video_up = false;
}

bool window_open() {
    return window != nullptr;
}
bool window_closed() {
    return closed;
}

void pump(bool force) {
    if (!window) return;
    if (!force && cheap_ms() - looked_at < FRAME_MS) return;
    speaker_rest(SDL_GetTicks());
    handle_events();
    present();
}

void window_wait(int ms) {
    Uint32 start = SDL_GetTicks();
    unsigned seen = keys.pushed;
    present();
    while (window && keys.pushed == seen) {
        Uint32 spent = SDL_GetTicks() - start;
        if (ms >= 0 && spent >= static_cast<Uint32>(ms)) break;
        wait_step(ms < 0 ? -1 : ms - static_cast<int>(spent));
    }
}

void idle_wait(long long ms) {
    Uint32 start = SDL_GetTicks();
    present();
    while (window) {
        auto spent = static_cast<long long>(SDL_GetTicks() - start);
        if (spent >= ms) break;
        wait_step(static_cast<int>(std::min<long long>(ms - spent, INT_MAX)));
    }
}

constexpr WindowBackend backend{window_start, window_stop, window_open, window_closed,
                                pump,         window_wait, idle_wait,   tone,
                                tone_off,     sound_device};

} // namespace pc::sdl

extern "C" __attribute__((visibility("default"))) const pc::detail::WindowBackend*
tk_window_backend(int version, const pc::detail::WindowCore* core) {
    if (version != pc::detail::WINDOW_SEAM_VERSION) return nullptr;
    pc::sdl::core = core;
    return &pc::sdl::backend;
}
