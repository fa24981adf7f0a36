// The window lives in a module beside the executable: a headless start loads
// neither it nor SDL, and a game whose module is missing or broken plays its
// battle headless after one line on standard error.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pc.h"
#include "support.h"
#include "tronk.h"

namespace {

using namespace tktest;

bool loaded(const char* library) {
    void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

TEST(WindowModule, HeadlessStartLoadsNoWindow) {
    pc::Config cfg;
    cfg.headless = true;
    pc::start(cfg);
    pc::sleep(1);
    pc::sound(440);
    pc::nosound();
    pc::pace_pass();
    EXPECT_TRUE(pc::is_headless());
    EXPECT_FALSE(loaded("libSDL2-2.0.so.0"));
    EXPECT_FALSE(loaded("libX11.so.6"));
    std::string beside = fs::read_symlink("/proc/self/exe").parent_path() / "tkwindow.so";
    EXPECT_FALSE(loaded(beside.c_str()));
}

// A window is asked for (a display is named, no --headless), but the game's
// folder holds no usable window module.
TEST(WindowModule, UnloadableModuleMeansHeadless) {
    struct Case {
        const char* name;
        const char* module; // contents of tkwindow.so beside the game, null: none
        const char* why;    // part of the reason given
    };
    const Case cases[] = {
        {"missing", nullptr, "tkwindow.so: cannot open shared object file"},
        {"not a library", "END\n", "tkwindow.so: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        fs::copy_file(TK_RUN_BINARY, f.path / "run");
        if (c.module) spit(f.path / "tkwindow.so", c.module);
        spit(f.path / "a.tk", "END\n");
        spit(f.path / "b.tk", "END\n");
        Result r = run(f.path, {.args = {"--game-clock", "a.tk", "b.tk"},
                                .env = {{"DISPLAY", ":0"}, {"TKNOPAUSE", "1"}, {"TKTIME", "0"}},
                                .binary = f.path / "run"});
        EXPECT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
        EXPECT_TRUE(has(r.err, "No display (cannot load the window: ")) << r.err;
        EXPECT_TRUE(has(r.err, c.why)) << r.err;
        EXPECT_TRUE(has(r.err, "): running headless, keys from standard input.\n")) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_TRUE(has(r.out, "Time exceeded 0 seconds.")) << r.out;
    }
}

} // namespace
