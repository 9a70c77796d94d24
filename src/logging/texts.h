// Texts of the logging module that reach an operator: the lines said on standard error when the log
// directory's file system falls below its free-space floor and when it has room again.
#pragma once

#include <string_view>

namespace hostprobe::logging::texts {

// The free bytes stand between each head and its tail.
inline constexpr std::string_view kBelowFloorHead =
    "hostprobe: log directory's file system below its free-space floor (";
inline constexpr std::string_view kBelowFloorTail = " bytes free); dropping log entries until space returns";
inline constexpr std::string_view kFloorClearedHead =
    "hostprobe: log directory's file system back above its free-space floor (";
inline constexpr std::string_view kFloorClearedTail = " bytes free); writing log entries again";

}  // namespace hostprobe::logging::texts
