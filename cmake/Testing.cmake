# orbit_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                [TIMEOUT <seconds>] [ENVIRONMENT <VAR=value...>] [ISOLATED])
#
# One GoogleTest executable per unit, named after its file, run by CTest as one test.
# Labels: "unit" (pure code), "integration" (real sockets, files, processes, servers),
# "e2e" (the real program or a real window under Xvfb).
#
# Tests labelled "e2e", and those marked ISOLATED (they bind hand-over sockets in /tmp), run
# through testing/isolate.sh: a /tmp, a network, a display and a session bus of their own,
# so that they never reach a Halvenor the user runs (its socket in /tmp, the test server's
# fixed port) nor another test program run beside them. Where isolation cannot be had, they
# are reported as skipped.
function(orbit_add_test name)
  if(NOT HALVENOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ISOLATED" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
  target_compile_definitions(${name} PRIVATE
    ORBIT_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/third_party/wpt"
    HALVENOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HALVENOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_ISOLATED OR "e2e" IN_LIST T_LABELS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/testing/isolate.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()
