# hostprobe_module(NAME [PUBLIC ...] [PRIVATE ...] [TEST_DEPS ...])
# Builds src/NAME/*.cpp (less *_test.cpp) into the static library hp_NAME, and, when tests are on,
# src/NAME/*_test.cpp into one gtest binary NAME_test registered with ctest.
#
# The arrows are enforced by the compiler: hp_NAME's include root holds only src/NAME (a link in the
# build tree), so a module finds the headers of itself and of what it links, and nothing else.
# PUBLIC is for a module whose headers its own headers include; PRIVATE for one its sources use.
# scripts/check-includes reads these lists and names any include that crosses an arrow not listed.
set(HOSTPROBE_WARNINGS -Wall -Wextra -Wpedantic)
option(HOSTPROBE_WERROR "treat compiler warnings as errors" OFF)
if(HOSTPROBE_WERROR)
  list(APPEND HOSTPROBE_WARNINGS -Werror)
  # g++ 12 reports -Wrestrict inside libstdc++'s own char_traits for plain string concatenation at
  # -O2 and above (GCC bug 105329), in whichever file the inliner happens to pick: it stays a
  # warning there, every other warning fails the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND HOSTPROBE_WARNINGS -Wno-error=restrict)
  endif()
  # Asio's own fences (std::atomic_thread_fence in its headers) draw g++'s -Wtsan under
  # ThreadSanitizer; they are Asio's to answer for, so that report stays a warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND HOSTPROBE_SANITIZE MATCHES "thread")
    list(APPEND HOSTPROBE_WARNINGS -Wno-error=tsan)
  endif()
endif()

if(HOSTPROBE_SANITIZE)
  add_compile_options(-fsanitize=${HOSTPROBE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${HOSTPROBE_SANITIZE})
  # Asio's reference counts (a strand held by a socket's executor, for one) drop with a release
  # decrement and then an acquire fence. ThreadSanitizer does not model standalone fences, so the
  # last owner's delete is reported as racing with the other owners' earlier use. Without
  # std::atomic, Asio counts with Boost's sequentially consistent counter, which it does model.
  if(HOSTPROBE_SANITIZE MATCHES "thread")
    add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  endif()
endif()

if(HOSTPROBE_FUZZ)
  # Coverage feedback for libFuzzer in every library, not just the target's own file. clang 14
  # cannot emit the function sanitizer's prologue data for coroutines ("Cannot represent a
  # difference across sections"), so that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Asio: no deprecated interfaces, and our own code never needs the Windows-only parts.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)

# What every test binary shares: running a coroutine to its end, temporary directories, loopback
# peers and a raw HTTP client (tests/support). Linked by test binaries only.
if(HOSTPROBE_TESTS)
  file(GLOB support_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(hostprobe_test_support STATIC ${support_sources})
  target_include_directories(hostprobe_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(hostprobe_test_support PUBLIC Boost::headers Threads::Threads)
  target_compile_options(hostprobe_test_support PRIVATE ${HOSTPROBE_WARNINGS})
endif()

function(hostprobe_module name)
  cmake_parse_arguments(M "" "" "PUBLIC;PRIVATE;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*_test.cpp)
  file(GLOB test_support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*_testutil.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(test_support)
    list(REMOVE_ITEM sources ${test_support})
  endif()
  if(NOT sources)
    # A module whose code has not landed yet still gives a target to link against.
    file(WRITE ${CMAKE_BINARY_DIR}/empty_${name}.cpp "")
    set(sources ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
  endif()
  set(include_root ${CMAKE_BINARY_DIR}/modules/${name})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${name} ${include_root}/${name} SYMBOLIC)
  add_library(hp_${name} STATIC ${sources})
  target_include_directories(hp_${name} PUBLIC ${include_root})
  target_link_libraries(hp_${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  target_compile_options(hp_${name} PRIVATE ${HOSTPROBE_WARNINGS})
  if(HOSTPROBE_TESTS AND tests)
    add_executable(${name}_test ${tests} ${test_support})
    # A test may reach into any module its module links, directly or not (scripts/check-includes
    # holds it to that), so it sees the whole source tree.
    target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name}_test PRIVATE hp_${name} ${M_TEST_DEPS} hostprobe_test_support GTest::gtest
                                               GTest::gmock GTest::gtest_main)
    target_compile_options(${name}_test PRIVATE ${HOSTPROBE_WARNINGS})
    target_compile_definitions(${name}_test PRIVATE HOSTPROBE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${name}_test COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${name}_test PROPERTIES LABELS unit)
  endif()
endfunction()
