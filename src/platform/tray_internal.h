// Pieces of the desktop layer that tests reach directly.
#pragma once

#include <string>
#include <vector>

// Splits an extension list at commas, trims white space and drops empty pieces.
std::vector<std::string> tray_split_extensions(const char* list);
