// The Backend functions on the emulated PC's side: the window module is loaded
// when the first window opens, and until it is (or when it cannot be) every
// call answers as a headless PC would.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <string>

#include "window_module.h"
#ifdef __EMSCRIPTEN__
#include "canvas/canvas.h"
#endif

namespace pc {
namespace detail {
namespace {

constexpr unsigned UNSEEN_LOOK_EVERY = 64; // pumps, while the game runs unseen
bool abort_on_close = false;               // closing delivers the abort key
const WindowBackend* module = nullptr;     // the loaded window module's functions

bool close_means_abort() {
    return abort_on_close;
}

void end_program(int code) {
    pc::exit(code);
}

const WindowCore core{compose_picture, presenter_reset, stop_presenting,   push_key,
                      push_extended,   adapter_info,    close_means_abort, end_program};

#ifdef __EMSCRIPTEN__
// In the browser the page's canvas is the window, built into the program.
const WindowBackend* load_module(std::string* why) {
    const WindowBackend* b = canvas_backend(WINDOW_SEAM_VERSION, &core);
    if (!b) *why = "the canvas is not a window of this game";
    return b;
}
#else
// The folder of the running executable, as the kernel knows it. Neither the
// current folder nor a variable is asked: a module loaded from a place that
// the caller of the game can choose would run their code.
std::string executable_folder() {
    std::array<char, PATH_MAX> path{};
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    std::string p(path.data(), static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

const WindowBackend* load_module(std::string* why) {
    std::string folder = executable_folder();
    if (folder.empty()) {
        *why = "the game's folder is unknown";
        return nullptr;
    }
    std::string path = folder + WINDOW_MODULE;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *why = std::string("cannot load the window: ") + dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<WindowEntry>(dlsym(handle, WINDOW_ENTRY));
    const WindowBackend* b = entry ? entry(WINDOW_SEAM_VERSION, &core) : nullptr;
    if (!b) {
        *why = path + ": not a window module of this game";
        dlclose(handle);
    }
    return b;
}

#endif

} // namespace

bool window_start(Adapter a, std::string* why) {
    if (!module) module = load_module(why);
    return module && module->start(a, why);
}

void window_stop() {
    if (module) module->stop();
}

bool window_open() {
    return module && module->open();
}

bool window_closed() {
    return module && module->closed();
}

// While the game runs unseen the window's clock is read at one pump in
// UNSEEN_LOOK_EVERY: the drawings pump far more often than frames come.
void pump(bool force) {
    static unsigned skipped = 0;
    if (!module || (!force && running_unseen() && ++skipped % UNSEEN_LOOK_EVERY != 0)) return;
    module->pump(force);
}

void window_wait(int ms) {
    if (module) module->wait(ms);
}

void idle_wait(long long ms) {
    if (module) module->idle_wait(ms);
}

void tone(unsigned hz) {
    if (module) module->tone(hz);
}

void tone_off() {
    if (module) module->tone_off();
}

bool sound_device() {
    return module && module->sound_device();
}

} // namespace detail

void set_close_means_abort(bool on) {
    detail::abort_on_close = on;
}

} // namespace pc
