// What `hostprobe --help` and `hostprobe --version` print.
#pragma once

#include <string>

namespace hostprobe::app {

// Usage, every setting with its default, and where the logs go; ends with a line feed.
std::string UsageText();

// "hostprobe VERSION\n".
std::string VersionText();

}  // namespace hostprobe::app
