#include "http/field.h"

#include <algorithm>

#include "base/ascii.h"

namespace hostprobe::http {

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool ListsToken(std::span<const Field> fields, std::string_view name, std::string_view token) {
  bool found = false;
  for (const Field& f : fields) {
    if (!base::EqualsIgnoreCase(f.name, name)) continue;
    ForEachListElement(f.value, [&](std::string_view item) { found = found || base::EqualsIgnoreCase(item, token); });
  }
  return found;
}

std::string_view FirstValue(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (base::EqualsIgnoreCase(f.name, name)) return f.value;
  }
  return {};
}

std::string_view LastValue(std::span<const Field> fields, std::string_view name) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (base::EqualsIgnoreCase(it->name, name)) return it->value;
  }
  return {};
}

}  // namespace hostprobe::http
