// The canvas backend: the window of the browser build, a page's <canvas>
// element, built into the program instead of loaded as a module.
#pragma once

#include "window_module.h"

namespace pc::detail {

// The canvas's Backend functions; null when `version` is not the table's own.
const WindowBackend* canvas_backend(int version, const WindowCore* core);

} // namespace pc::detail

namespace pc::canvas {

// Shows the picture when a frame is due: the page's driver calls it each time
// it hands the browser its turn, as only then can the browser paint.
void show_frame();

// Shows the picture at once, however soon after the last one: what a seek
// reached is painted in the browser's next frame.
void show_now();

} // namespace pc::canvas
