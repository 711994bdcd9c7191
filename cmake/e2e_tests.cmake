# End-to-end test: the program's own main and shell with the real front-end export compiled in, plus
# the automation line protocol the window tests use, driven under Xvfb with a fake uv and a fake
# discovery responder on 127.0.0.1.
if(NOT TARGET pelmor_shell OR NOT DEFINED program_assets)
  return()
endif()
find_package(PkgConfig REQUIRED)

add_executable(pelmor-studio-e2e src/main.cpp ${program_assets})
target_link_libraries(pelmor-studio-e2e PRIVATE pelmor_shell)
target_compile_definitions(pelmor-studio-e2e PRIVATE PELMOR_AUTOMATION=1)
set_target_properties(pelmor-studio-e2e PROPERTIES UNITY_BUILD OFF)
add_dependencies(pelmor-studio-e2e pelmor-run-guard)

file(GLOB e2e_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.cpp)
if(NOT e2e_sources)
  return()
endif()
add_executable(e2e_tests ${e2e_sources})
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The loopback release server of the setup test serves archives it builds with zlib, bzip2 and zstd.
target_link_libraries(e2e_tests PRIVATE pelmor_app PkgConfig::HTTPLIB z bz2 zstd)
pelmor_test_program(e2e_tests)
target_compile_definitions(e2e_tests PRIVATE PELMOR_E2E_PROGRAM="$<TARGET_FILE:pelmor-studio-e2e>")
add_dependencies(e2e_tests pelmor-studio-e2e)
# GTK + WebKit processes: outside the sanitizer run; each test on an X display and a session bus of its
# own, so they run side by side. A fresh tree has no timings yet: the cost starts these, the longest
# windowed tests, before the window tests, so no long one is left to run alone at the end.
set_target_properties(e2e_tests PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/own-display.sh)
gtest_discover_tests(e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240 LABELS no-asan COST 10 ${PELMOR_TEST_CORE})
