// The seam between the emulated PC and its window module. The window (and SDL
// with the 50-odd libraries it brings) lives in a module of its own that is
// loaded only when a window opens, so a headless run never pays for it and a
// machine without SDL only loses the window.
//
// The two sides talk through two small tables of function pointers rather than
// through symbols exported from the executable: the tables name exactly what
// crosses the seam, every program that links the emulated PC (the game, the
// demo, the tests) can load the module without being linked to export its
// symbols, and the executable's own symbol table stays private, which keeps
// its start-up short.
#pragma once

#include <cstdint>
#include <string>

#include "surface.h"

namespace pc::detail {

// What the window needs of the emulated PC.
struct WindowCore {
    Picture (*picture)(std::uint32_t now_ms); // the picture to show (presenter)
    void (*picture_reset)();                  // the next picture is whole
    void (*picture_stop)();                   // no more pictures will be asked for
    void (*push_key)(int code);               // an ordinary key code
    void (*push_extended)(int scan);          // 0, then the scan code
    const AdapterInfo& (*adapter)(Adapter);   // sizes for the first window
    bool (*close_means_abort)();              // closing delivers the abort key
    void (*exit)(int code);                   // ends the program, restoring first
};

// The keys a screen hands the emulated PC, counted so that a wait for a key
// sees one arrive: one home for the window and the canvas. It reaches the PC
// through the screen's own pointer to the table, which is set when it starts.
struct KeyFeed {
    const WindowCore* const& core;
    unsigned pushed = 0;
    void key(int code) {
        core->push_key(code);
        ++pushed;
    }
    void extended(int scan) { // 0, then the scan code
        core->push_extended(scan);
        ++pushed;
    }
};

// What the window module provides: the Backend functions of surface.h.
struct WindowBackend {
    bool (*start)(Adapter a, std::string* why);
    void (*stop)();
    bool (*open)();
    bool (*closed)();
    void (*pump)(bool force);
    void (*wait)(int ms);
    void (*idle_wait)(long long ms);
    void (*tone)(unsigned hz);
    void (*tone_off)();
    bool (*sound_device)();
};

// Raised whenever either table changes shape: a module built for another
// layout refuses to start instead of calling through the wrong slots.
constexpr int WINDOW_SEAM_VERSION = 4;

// The module's one exported function; null when `version` is not its own.
using WindowEntry = const WindowBackend* (*)(int version, const WindowCore* core);
constexpr const char* WINDOW_ENTRY = "tk_window_backend";

// File name of the module, looked for beside the running executable.
constexpr const char* WINDOW_MODULE = "tkwindow.so";

} // namespace pc::detail
