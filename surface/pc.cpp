#include "pc.h"
