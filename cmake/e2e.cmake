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
    ENVIRONMENT "HOSTPROBE_BIN=$<TARGET_FILE:hostprobe>;HOSTPROBE_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
