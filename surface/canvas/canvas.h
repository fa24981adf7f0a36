// The canvas backend: the window of the browser build, a page's <canvas>
// element, built into the program instead of loaded as a module.
#pragma once

#include "window_module.h"

namespace pc::detail {

// The canvas's Backend functions; null when `version` is not the table's own.
const WindowBackend* canvas_backend(int version, const WindowCore* core);

} // namespace pc::detail
