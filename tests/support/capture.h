// Captures what a piece of code writes to standard error (the log).
#pragma once

#include <functional>
#include <string>

std::string capture_stderr(const std::function<void()>& fn);
