// Screenshots: the current screen as an indexed PNG of its true pixels with
// the adapter's palette (the 16 EGA colours, or black and white).
#include <dlfcn.h>
#include <png.h>

#include <cstdio>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "surface.h"

namespace pc {

using namespace detail;

namespace {

// libpng (and zlib with it) is loaded by the first screenshot: most runs save
// none, and mapping the libraries at every start costs about a quarter of a
// megabyte and a quarter of a millisecond.
struct Png {
    decltype(&png_image_write_to_file) write = nullptr;
    decltype(&png_image_free) free = nullptr;
};

// The library the header describes; another libpng fails the build here.
constexpr const char* PNG_LIBRARY = "libpng16.so.16";
static_assert(PNG_LIBPNG_VER_DLLNUM == 16 && PNG_LIBPNG_VER_SONUM == 16);

// A screenshot is saved at most once a run, so the library is simply opened
// each time (a second dlopen finds it loaded).
bool load_png(Png* png, std::string* why) {
    void* lib = dlopen(PNG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        if (why) *why = dlerror();
        return false;
    }
    png->write = reinterpret_cast<decltype(png->write)>(dlsym(lib, "png_image_write_to_file"));
    png->free = reinterpret_cast<decltype(png->free)>(dlsym(lib, "png_image_free"));
    if (png->write && png->free) return true;
    if (why) *why = std::string(PNG_LIBRARY) + ": not the expected libpng";
    return false;
}

} // namespace

// libpng's simplified interface keeps its error handling inside the library
// and reports a failure as a result with a message.
bool save_png(const char* path, std::string* why) {
    Png png;
    if (!load_png(&png, why)) return false;
    Frame f = current_frame();
    std::size_t n = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height);
    std::vector<png_byte> pixels(f.pixels, f.pixels + n);
    for (auto& p : pixels)
        p = static_cast<png_byte>(p % f.colours);
    std::vector<png_byte> colourmap;
    for (int i = 0; i < f.colours; ++i)
        colourmap.insert(colourmap.end(), f.palette[i], f.palette[i] + 3);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(f.width);
    image.height = static_cast<png_uint_32>(f.height);
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = static_cast<png_uint_32>(f.colours);
    errno = 0;
    if (png.write(&image, path, 0, pixels.data(), f.width, colourmap.data())) return true;
    if (why) *why = errno ? std::strerror(errno) : image.message;
    png.free(&image);
    std::remove(path); // no part of a picture is left (a full disk, a size limit)
    return false;
}

} // namespace pc
