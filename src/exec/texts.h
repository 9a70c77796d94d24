// The threads-and-tasks module's own texts: the one that can reach a caller, through a batch item
// that ended by a fault.
#pragma once

#include <string_view>

namespace hostprobe::exec::texts {

// A task's fault that carried no text of its own (neither a std::exception nor a base::Error).
inline constexpr std::string_view kUnknownFault = "unknown fault";

}  // namespace hostprobe::exec::texts
