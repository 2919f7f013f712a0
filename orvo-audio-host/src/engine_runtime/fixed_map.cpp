#include "engine_runtime/fixed_map.h"
