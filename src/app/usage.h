// The command line: what `hostprobe --help` and `hostprobe --version` print, and the refusal of
// anything else (the service takes its settings from the environment only).
#pragma once

#include <span>
#include <string>

#include "base/result.h"

namespace hostprobe::app {

enum class Command { kServe, kHelp, kVersion };

// Reads the arguments after the program name: none serves; "--help" (or "-h") and "--version" ask for
// their text, the first of them wins. Error: any other argument, the first one met, as the one line
// (no line feed) to print on standard error: it names the argument and points at --help.
base::Result<Command> ParseCommandLine(std::span<const char* const> args);

// Usage, every setting with its default, and where the logs go; ends with a line feed.
std::string UsageText();

// "hostprobe VERSION\n".
std::string VersionText();

}  // namespace hostprobe::app
