#include "engine_runtime/plan_mailbox.h"
