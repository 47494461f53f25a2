#pragma once
// The program's own version, printed by --version and at start.
#define KC_VERSION "0.1.0"
