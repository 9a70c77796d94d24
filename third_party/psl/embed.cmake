# cmake -DIN=public_suffix_list.dat -DOUT=psl_rules.cpp -P embed.cmake
# Writes the list's rules, one per line, as the constant hostprobe::address::kPublicSuffixRules.
# Rules stay as the list has them (UTF-8); the matcher converts internationalised labels on load.
file(STRINGS ${IN} lines ENCODING UTF-8)
set(rules "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^//")
    continue()
  endif()
  # A rule ends at the first white space; anything behind it is not part of the rule.
  string(REGEX REPLACE "[ \t].*$" "" line "${line}")
  string(APPEND rules "${line}\n")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from third_party/psl/public_suffix_list.dat by third_party/psl/embed.cmake.\n"
"#include <string_view>\n"
"namespace hostprobe::address {\n"
"extern const std::string_view kPublicSuffixRules;\n"
"const std::string_view kPublicSuffixRules = R\"psl(${rules})psl\";\n"
"}  // namespace hostprobe::address\n")
file(RENAME ${OUT}.tmp ${OUT})
