// Appending one entry to a log file so that it lands whole or not at all.
#pragma once

#include <string_view>

namespace hostprobe::logging::detail {

// Appends entry to fd, a handle opened with O_APPEND. When the file system takes only part of it
// (disk full, file-size limit), the part is cut off again, so a reader never sees half an entry and
// the next entry starts on its own line. Failures are silent, as for every log write.
// Thread-safe: appends of the process are serialised, which is what makes the cut safe.
void AppendWhole(int fd, std::string_view entry);

}  // namespace hostprobe::logging::detail
