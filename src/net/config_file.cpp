#include "net/config_file.h"

#include <fstream>
#include <iterator>

namespace hostprobe::net {

std::string ReadConfigFile(const char* path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FileStamp StampOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FileStamp StampOf(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return {};
  return StampOf(st);
}

}  // namespace hostprobe::net
