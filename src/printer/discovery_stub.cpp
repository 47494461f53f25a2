// STUB: delete when discovery lands.
#include "printer/printer.h"
cJSON* discover_printers() { return cJSON_CreateArray(); }
