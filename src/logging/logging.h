// The severity log: one human-readable file per local day, "logs/YYYY-MM-DD.log", each entry
// "[YYYY-MM-DD HH:MM:SS.mmm][SEVERITY] message\n" appended with one write on a handle opened for the
// entry and closed at once. Every failure is silent: a log never troubles its caller.
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hostprobe::logging {

void Info(std::string_view message);

// "Error occurred (code: CODE): TEXT\n" followed by err.Dump(), at severity "ERROR".
void Error(const base::Error& err, std::string_view code);

// severity is one of DEBUG, INFO, WARNING, ERROR, CRITICAL; any other text first writes a WARNING
// entry naming it, then the message at INFO.
void log(std::string_view message, std::string_view severity);

// The current local day's file name without the directory, e.g. "2025-12-12.log".
std::string DayLogFileName();

// Creates the log directory (0777 less umask) only when it does not exist.
void EnsureLogDirectory();

// The directory both logs write into: "logs", relative to the working directory, unless
// SetLogDirectory named another. Tests point it at a directory of their own instead of changing the
// working directory of the whole process, and do so while no entry is being written. Both are
// thread-safe.
void SetLogDirectory(std::string path);
std::string LogDirectory();

// Creates today's file empty (0666 less umask) only when it does not exist; never truncates.
void EnsureDayLogFile();

}  // namespace hostprobe::logging
