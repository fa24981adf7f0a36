// The title screen: stand-in until the drawing lands.
#include "tronk.h"

namespace tk {

void draw_title() {}

} // namespace tk
