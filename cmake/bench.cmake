# Each bench/*_bench.cpp is one Google Benchmark binary linked against every module.
file(GLOB benches CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*_bench.cpp)
foreach(b ${benches})
  get_filename_component(stem ${b} NAME_WE)
  add_executable(${stem} ${b})
  target_link_libraries(${stem} PRIVATE hp_app hp_probe hp_address hp_wire benchmark::benchmark)
endforeach()
