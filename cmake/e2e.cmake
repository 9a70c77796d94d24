# Each tests/e2e/test_*.py runs the built binary inside a private network and mount namespace.
# Debian's own interpreter, whose modules are the Debian packages that scripts/setup installs
# (python3-prometheus-client), whatever other python3 comes first on the PATH.
find_program(HOSTPROBE_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
file(GLOB e2e_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(t ${e2e_tests})
  get_filename_component(stem ${t} NAME_WE)
  add_test(NAME e2e_${stem}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/in_netns ${HOSTPROBE_PYTHON3} -u ${t})
  set_tests_properties(e2e_${stem} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "HOSTPROBE_BIN=$<TARGET_FILE:hostprobe>;HOSTPROBE_RESOLVER_DIFF=$<TARGET_FILE:resolver_diff>;HOSTPROBE_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()

# What the resolver comparison runs: both resolvers of the net module side by side.
add_executable(resolver_diff ${PROJECT_SOURCE_DIR}/tests/e2e/tools/resolver_diff.cpp)
target_link_libraries(resolver_diff PRIVATE hp_net hp_base)
set_target_properties(resolver_diff PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
