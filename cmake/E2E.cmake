# A second build of the program for end-to-end tests: the same sources, with a web origin
# on the loopback (a test server plays the web application) and an update key pair made
# for this build tree (the tests sign fixture packages with its secret half, which never
# leaves the build directory), and the test-only hooks (a local page that runs the test
# server's scripts, start-up failures on request).
#
# Tests get HALVENOR_E2E_PROGRAM (the program), HALVENOR_E2E_WEB_ORIGIN and
# HALVENOR_E2E_KEY_DIR (update.pub, update.key) as compile definitions through the
# interface target halvenor_e2e_settings.
include(ExternalProject)

set(HALVENOR_E2E_WEB_ORIGIN "http://127.0.0.1:47311")
set(HALVENOR_E2E_KEY_DIR "${PROJECT_BINARY_DIR}/e2e-keys")
if(NOT EXISTS "${HALVENOR_E2E_KEY_DIR}/update.pub")
  file(MAKE_DIRECTORY "${HALVENOR_E2E_KEY_DIR}")
  find_program(MINISIGN minisign REQUIRED)
  execute_process(
    COMMAND ${MINISIGN} -G -W -p update.pub -s update.key -c "Halvenor Desktop end-to-end test key"
    WORKING_DIRECTORY "${HALVENOR_E2E_KEY_DIR}" OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE keygen)
  if(NOT keygen EQUAL 0)
    message(FATAL_ERROR "minisign could not make the end-to-end test key pair")
  endif()
endif()
execute_process(COMMAND base64 -w0 "${HALVENOR_E2E_KEY_DIR}/update.pub" OUTPUT_VARIABLE HALVENOR_E2E_PUBKEY
                OUTPUT_STRIP_TRAILING_WHITESPACE)

set(e2e_dir "${PROJECT_BINARY_DIR}/e2e-program")
ExternalProject_Add(halvenor_e2e_program
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${e2e_dir}"
  CMAKE_ARGS
    -G Ninja
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DHALVENOR_BUILD_TESTS=OFF -DHALVENOR_BUILD_BENCH=OFF -DHALVENOR_E2E=OFF
    -DHALVENOR_SANITIZE=${HALVENOR_SANITIZE}
    -DHALVENOR_TEST_HOOKS=ON
    -DHALVENOR_WEB_ORIGIN=${HALVENOR_E2E_WEB_ORIGIN}
    -DHALVENOR_UPDATE_PUBKEY=${HALVENOR_E2E_PUBKEY}
  BUILD_COMMAND ${CMAKE_COMMAND} --build "${e2e_dir}" --target halvenor-desktop
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD ON)

add_library(halvenor_e2e_settings INTERFACE)
target_compile_definitions(halvenor_e2e_settings INTERFACE
  HALVENOR_E2E_PROGRAM="${e2e_dir}/src/halvenor-desktop"
  HALVENOR_E2E_WEB_ORIGIN="${HALVENOR_E2E_WEB_ORIGIN}"
  HALVENOR_E2E_KEY_DIR="${HALVENOR_E2E_KEY_DIR}")
add_dependencies(halvenor_e2e_settings halvenor_e2e_program)
