// Seams of the printer inventory for tests: the discovery call that scans use.
#pragma once

#include <cjson/cJSON.h>

using inventory_discover_fn = cJSON* (*)();

// Replaces the discovery function used by scans (null restores discover_printers).
void inventory_set_discover_fn(inventory_discover_fn fn);
