#pragma once

#include <functional>
#include <string>

namespace norvane::coreservice {

// The levels of the configuration's "log.level", most severe first. A line is printed when its level
// is at or above the configured one; the number of each level is what "event.log" carries.
enum class LogLevel { trace = 6, debug = 5, info = 4, warn = 3, error = 2, fatal = 1, panic = 0 };

// Where a part of the core writes its log lines.
using LogFunction = std::function<void(LogLevel level, const std::string &message)>;

} // namespace norvane::coreservice
