// Screenshots in the browser build: the page saves the canvas as a PNG
// itself, so the game's own writer (and the library it needs) stays out.
#include <string>

#include "pc.h"

namespace pc {

bool save_png(const char*, std::string* why) {
    if (why) *why = "screenshots are saved from the page";
    return false;
}

} // namespace pc
