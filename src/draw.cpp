#include "tronk.h"

namespace tk {} // namespace tk
