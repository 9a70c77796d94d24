# Compiles the vendored public suffix list into hp_address: at build time the rules (comments and
# blank lines dropped) become one string constant in a generated source.
set(psl_data ${PROJECT_SOURCE_DIR}/third_party/psl/public_suffix_list.dat)
set(psl_embed ${PROJECT_SOURCE_DIR}/third_party/psl/embed.cmake)
set(psl_source ${CMAKE_BINARY_DIR}/generated/psl_rules.cpp)
add_custom_command(
  OUTPUT ${psl_source}
  COMMAND ${CMAKE_COMMAND} -DIN=${psl_data} -DOUT=${psl_source} -P ${psl_embed}
  DEPENDS ${psl_data} ${psl_embed}
  COMMENT "Embedding the public suffix list"
  VERBATIM)
target_sources(hp_address PRIVATE ${psl_source})
