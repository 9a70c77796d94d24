# Each fuzz/*_fuzz.cpp is one libFuzzer target linked against every module (clang only).
file(GLOB fuzzers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(f ${fuzzers})
  get_filename_component(stem ${f} NAME_WE)
  add_executable(${stem} ${f})
  target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
  target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${stem} PRIVATE hp_app hp_middleware hp_handler hp_probe hp_address hp_wire hp_http hp_net)
endforeach()
