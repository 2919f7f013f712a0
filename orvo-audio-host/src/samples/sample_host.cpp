#include "samples/sample_host.h"
