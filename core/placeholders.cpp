// Core services that are not built yet.
#include "core/placeholder.h"

