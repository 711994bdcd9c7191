# Shell tests: the asset table, page policy, permissions and updater without a window, then the real
# window, each test on an Xvfb display of its own (scripts/own-display.sh).
if(NOT TARGET pelmor_shell)
  return()
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
file(GLOB shell_unit CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
add_executable(shell_tests ${shell_unit} ${fixture_assets})
target_link_libraries(shell_tests PRIVATE pelmor_shell OpenSSL::Crypto PkgConfig::HTTPLIB)
pelmor_test_program(shell_tests)
# GTK's flags (-pthread defines _REENTRANT) do not match the tests' precompiled headers.
set_target_properties(shell_tests PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
gtest_discover_tests(shell_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${PELMOR_TEST_CORE})

# The window tests start the automation program (GTK + WebKit processes): outside the sanitizer run.
file(GLOB shell_window CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/window/*_test.cpp)
if(shell_window)
  add_executable(shell_window_tests ${shell_window})
  target_link_libraries(shell_window_tests PRIVATE pelmor_shell PkgConfig::HTTPLIB)
  pelmor_test_program(shell_window_tests)
  set_target_properties(shell_window_tests PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  target_compile_definitions(shell_window_tests PRIVATE
    PELMOR_AUTOMATION_PROGRAM="$<TARGET_FILE:pelmor-studio-automation>")
  add_dependencies(shell_window_tests pelmor-studio-automation)
  # Each test on an X display and a session bus of its own, so they run side by side.
  set_target_properties(shell_window_tests PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/own-display.sh)
  gtest_discover_tests(shell_window_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS no-asan ${PELMOR_TEST_CORE})
endif()
