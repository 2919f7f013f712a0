#include "playback/plan_host.h"
