// Screenshots: the current screen as an indexed PNG of its true pixels with
// the adapter's palette (the 16 EGA colours, or black and white).
#include <png.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "surface.h"

namespace pc {

using namespace detail;

// libpng's simplified interface keeps its error handling inside the library
// and reports a failure as a result with a message.
bool save_png(const char* path, std::string* why) {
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
    if (png_image_write_to_file(&image, path, 0, pixels.data(), f.width, colourmap.data()))
        return true;
    if (why) *why = errno ? std::strerror(errno) : image.message;
    png_image_free(&image);
    return false;
}

} // namespace pc
