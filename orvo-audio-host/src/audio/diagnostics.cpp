#include "audio/diagnostics.h"
