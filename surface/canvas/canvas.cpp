// The canvas backend of the browser build: shows the presenter's picture (the
// screen at 4:3 with its afterglow, the status bar and the inspector) on the
// page's <canvas id="canvas">, one canvas pixel per picture pixel (the page
// scales it), takes keys from the canvas alone, so typing elsewhere on the
// page never reaches the game, and sounds the speaker as a Web Audio square
// wave. The game has one thread, which must hand control back to the browser
// for it to paint and deliver keys: the page's driver fights the battle by
// steps between the browser's tasks, so no wait is done here: a wait only
// shows the picture and returns.
#include <emscripten.h>
#include <emscripten/html5.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "canvas.h"

// The page's side of the canvas. Sizes and pointers cross as plain numbers.
// clang-format off
EM_JS(void, tk_canvas_put, (const void* rgba, int width, int height, int first, int last,
                            int graphics), {
    const canvas = Module.canvas || document.getElementById('canvas');
    if (!canvas) return;
    if (Module.tkGraphics && !graphics && Module.onScreenLeft) Module.onScreenLeft(canvas);
    Module.tkGraphics = graphics;
    if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
        first = 0;
        last = height;
        if (Module.onCanvasSize) Module.onCanvasSize(width, height);
    }
    const bytes = new Uint8ClampedArray(HEAPU8.buffer, rgba, width * height * 4);
    const image = new ImageData(bytes, width, height);
    canvas.getContext('2d').putImageData(image, 0, 0, 0, first, width, last - first);
    if (Module.onPresent) Module.onPresent();
});

// One speaker for the whole page, kept across battles: browsers allow only a
// few audio contexts, and one that was resumed by a gesture stays resumed.
EM_JS(void, tk_canvas_tone, (int hz, int hold_ms), {
    let s = globalThis.tkSpeaker;
    if (!s) {
        const Context = globalThis.AudioContext || globalThis.webkitAudioContext;
        if (!Context) return;
        const ctx = new Context();
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.type = 'square';
        gain.gain.value = 0;
        osc.connect(gain).connect(ctx.destination);
        osc.start();
        s = globalThis.tkSpeaker = { ctx, osc, gain, until: 0 };
        const resume = () => { if (ctx.state !== 'running') ctx.resume(); };
        for (const type of ['keydown', 'pointerdown'])
            document.addEventListener(type, resume, { capture: true });
    }
    const now = s.ctx.currentTime;
    if (hz > 0) {
        s.osc.frequency.setValueAtTime(hz, now);
        s.gain.gain.cancelScheduledValues(now);
        s.gain.gain.setValueAtTime(0.04, now);
        s.until = now + hold_ms / 1000;
    } else {
        s.gain.gain.setValueAtTime(0, Math.max(now, s.until));
    }
});
// clang-format on

namespace pc::canvas {

using detail::KeyFeed;
using detail::Picture;
using detail::WindowBackend;
using detail::WindowCore;

namespace {

const WindowCore* core = nullptr; // the emulated PC that asked for us
bool is_open = false;             // the canvas is the screen now
bool was_closed = false;          // the page has closed the screen
double last_look = -1e9;          // when the picture was last composed, ms
bool close_asked = false;         // the page wants the screen closed
KeyFeed keys{core};               // key codes into the PC, counted
std::vector<std::uint32_t> rgba;  // the picture as the canvas's bytes R, G, B, A

constexpr double FRAME_MS = 16; // about 60 pictures a second
constexpr int HOLD_MS = 25;     // shortest audible tone
constexpr const char* CANVAS = "#canvas";

double now_ms() {
    return emscripten_get_now();
}

// ---- Picture -----------------------------------------------------------------

// 0xFFRRGGBB as the bytes R, G, B, A of a little-endian word.
std::uint32_t canvas_bytes(std::uint32_t rgb) {
    return (rgb & 0xFF00FF00u) | ((rgb >> 16) & 0xFFu) | ((rgb & 0xFFu) << 16);
}

// Converts the picture's changed rows and puts them on the canvas.
void show(const Picture& p) {
    auto w = static_cast<std::size_t>(p.width);
    rgba.resize(w * static_cast<std::size_t>(p.height));
    for (std::size_t i = w * static_cast<std::size_t>(p.first); i < w * p.last; ++i)
        rgba[i] = canvas_bytes(p.rgb[i]);
    tk_canvas_put(rgba.data(), p.width, p.height, p.first, p.last, in_graphics() ? 1 : 0);
}

// Shows the presenter's picture when it changed. The page learns of a switch
// between the graphics and the text screen from the first picture after it.
void present() {
    if (!is_open) return;
    last_look = now_ms();
    Picture p = core->picture(static_cast<std::uint32_t>(last_look));
    if (p.first < p.last) show(p);
}

// ---- Keys --------------------------------------------------------------------

struct KeyName {
    std::string_view name; // KeyboardEvent.key
    int code;              // scan code of an extended key, or the ordinary code
    bool is_extended;
};
constexpr KeyName named_keys[] = {
    {"F1", 59, true},         {"F2", 60, true},        {"F3", 61, true},
    {"F4", 62, true},         {"F5", 63, true},        {"F6", 64, true},
    {"F7", 65, true},         {"F8", 66, true},        {"F9", 67, true},
    {"F10", 68, true},        {"F11", 133, true},      {"F12", 134, true},
    {"ArrowUp", 72, true},    {"ArrowDown", 80, true}, {"ArrowLeft", 75, true},
    {"ArrowRight", 77, true}, {"Home", 71, true},      {"End", 79, true},
    {"PageUp", 73, true},     {"PageDown", 81, true},  {"Insert", 82, true},
    {"Delete", 83, true},     {"Enter", 13, false},    {"Backspace", 8, false},
    {"Escape", 27, false},    {"Tab", 9, false},
};

// The PC key of a key event; false for keys the PC has not (a lone Shift, a
// character beyond ASCII), which are left to the browser.
bool pc_key(const EmscriptenKeyboardEvent& e) {
    std::string_view name = e.key;
    for (const KeyName& k : named_keys)
        if (k.name == name) {
            k.is_extended ? keys.extended(k.code) : keys.key(k.code);
            return true;
        }
    if (name.size() != 1 || e.altKey || e.metaKey) return false;
    auto c = static_cast<unsigned char>(name[0]);
    if (e.ctrlKey) { // Control and a letter give the control codes 1..26
        if (!std::isalpha(c)) return false;
        keys.key(std::tolower(c) - 'a' + 1);
        return true;
    }
    if (c < 32 || c >= 127) return false;
    keys.key(c);
    return true;
}

// Keys the canvas uses are kept from the page: F5 must not reload it.
EM_BOOL on_key(int, const EmscriptenKeyboardEvent* e, void*) {
    return is_open && pc_key(*e) ? EM_TRUE : EM_FALSE;
}

// ---- Backend -----------------------------------------------------------------

void canvas_stop();
void tone_off();

bool canvas_start(Adapter, std::string*) {
    is_open = true;
    was_closed = false;
    emscripten_set_keydown_callback(CANVAS, nullptr, EM_TRUE, on_key);
    core->picture_reset();
    present();
    return true;
}

void canvas_stop() {
    if (!is_open) return;
    tone_off();
    emscripten_set_keydown_callback(CANVAS, nullptr, EM_TRUE, nullptr);
    core->picture_stop();
    is_open = false;
}

bool canvas_open() {
    return is_open;
}

bool canvas_closed() {
    return was_closed;
}

// Closing the screen aborts the battle when that is asked for, and ends the
// program otherwise, as the window's close button does; once closed, nothing
// waits for the screen any more. It happens here, in the game's own calls,
// never inside the page's call that asked for it.
void close_if_asked() {
    if (!close_asked || !is_open) return;
    close_asked = false;
    if (!core->close_means_abort()) core->exit(0);
    keys.extended(KEY_F10);
    canvas_stop();
    was_closed = true;
}

// The browser paints only once the page's call has returned, so a picture
// shown inside it would be covered before anyone saw it: only a forced one
// is (the last graphics picture before the text screen, a wait's), and the
// driver shows the rest as it returns (show_frame). What drawings lit and
// erased in between still glows, as the presenter keeps it for the next picture.
void pump(bool force) {
    close_if_asked();
    if (is_open && force) present();
}

// The page's driver waits between the battle's steps; a wait inside one
// shows the picture and returns, and the keys it would have waited for
// come in before the next step.
void canvas_wait(int) {
    pump(true);
}

void idle_wait(long long) {
    pump(true);
}

void tone(unsigned hz) {
    if (!is_open) return;
    tk_canvas_tone(static_cast<int>(hz), HOLD_MS);
}

void tone_off() {
    tk_canvas_tone(0, HOLD_MS);
}

// The page's audio is there once the viewer's first key or click lets it start.
bool sound_device() {
    return is_open;
}

constexpr WindowBackend backend{canvas_start, canvas_stop, canvas_open, canvas_closed,
                                pump,         canvas_wait, idle_wait,   tone,
                                tone_off,     sound_device};

} // namespace

void show_frame() {
    close_if_asked();
    if (is_open && now_ms() - last_look >= FRAME_MS) present();
}

void show_now() {
    pump(true);
}

} // namespace pc::canvas

namespace pc::detail {

const WindowBackend* canvas_backend(int version, const WindowCore* core) {
    if (version != WINDOW_SEAM_VERSION) return nullptr;
    canvas::core = core;
    return &canvas::backend;
}

} // namespace pc::detail

// The page closes the screen: a new battle is asked for, or the player aborts.
extern "C" EMSCRIPTEN_KEEPALIVE void tk_close_screen() {
    pc::canvas::close_asked = true;
}

// A main that has begun no battle for the page's driver to fight is over:
// the page calls this with its status, which runs the exit hooks (the
// transcript's last line, the screen closed) as an exit does.
extern "C" EMSCRIPTEN_KEEPALIVE void tk_finish(int status) {
    pc::exit(status);
}
