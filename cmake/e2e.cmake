# Each tests/e2e/test_*.py runs the built binary inside a private network and mount namespace.
file(GLOB e2e_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(t ${e2e_tests})
  get_filename_component(stem ${t} NAME_WE)
  add_test(NAME e2e_${stem}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/in_netns python3 -u ${t})
  set_tests_properties(e2e_${stem} PROPERTIES
    LABELS e2e
    TIMEOUT 300
    ENVIRONMENT "HOSTPROBE_BIN=$<TARGET_FILE:hostprobe>;HOSTPROBE_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()
