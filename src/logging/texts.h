// The logging module's fixed texts: where its files go, what an entry's parts read, the entry it
// writes about itself, and the lines said on standard error when the log directory's file system
// falls below its free-space floor and when it has room again. Other modules' log codes live in
// their own texts.h; code_catalogue_test reads them all.
#pragma once

#include <string_view>

namespace hostprobe::logging::texts {

// The directory both logs write into, relative to the working directory.
inline constexpr std::string_view kLogDirectory = "logs";
// The day file is the local date, YYYY-MM-DD, and this.
inline constexpr std::string_view kDayFileSuffix = ".log";

// The five severities an entry may carry; any other is logged as kInfo after a kWarning entry.
inline constexpr std::string_view kDebug = "DEBUG";
inline constexpr std::string_view kInfo = "INFO";
inline constexpr std::string_view kWarning = "WARNING";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kCritical = "CRITICAL";

// `Unknown severity level 'S' given, defaulting to 'INFO'`: the kWarning entry before an entry
// whose severity is none of the five.
inline constexpr std::string_view kUnknownSeverityPrefix = "Unknown severity level '";
inline constexpr std::string_view kUnknownSeveritySuffix = "' given, defaulting to 'INFO'";

// `Error occurred (code: CODE): TEXT` and a line with the error's dump: every Error entry.
inline constexpr std::string_view kErrorPrefix = "Error occurred (code: ";
inline constexpr std::string_view kErrorMiddle = "): ";

// The free bytes stand between each head and its tail.
inline constexpr std::string_view kBelowFloorHead =
    "hostprobe: log directory's file system below its free-space floor (";
inline constexpr std::string_view kBelowFloorTail = " bytes free); dropping log entries until space returns";
inline constexpr std::string_view kFloorClearedHead =
    "hostprobe: log directory's file system back above its free-space floor (";
inline constexpr std::string_view kFloorClearedTail = " bytes free); writing log entries again";

}  // namespace hostprobe::logging::texts
