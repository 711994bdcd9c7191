# The windowed program: our GTK 3 + WebKitGTK 4.1 shell around pelmor_app, with the front end compiled in.

# Build step: static export → brotli + script hashes → generated asset table (see tools/embed_assets).
add_executable(embed_assets tools/embed_assets/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# pelmor_asset_table(<var> <export dir> <name>): generates <name>.cpp (+ its blob) from the export, or
# from the placeholder page when the export has no index.html; sets <var> to the generated source.
function(pelmor_asset_table out_var input name)
  set(fallback ${CMAKE_SOURCE_DIR}/tools/embed_assets/placeholder)
  set(cpp ${CMAKE_BINARY_DIR}/generated/${name}.cpp)
  set(bin ${CMAKE_BINARY_DIR}/generated/${name}.bin)
  file(GLOB_RECURSE deps CONFIGURE_DEPENDS ${input}/* ${fallback}/*)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
  add_custom_command(OUTPUT ${cpp} ${bin}
    COMMAND embed_assets ${input} ${fallback} ${cpp} ${bin}
    DEPENDS embed_assets ${deps}
    COMMENT "Embedding front-end assets (${name})" VERBATIM)
  set_source_files_properties(${cpp} PROPERTIES OBJECT_DEPENDS ${bin} SKIP_UNITY_BUILD_INCLUSION ON)
  set(${out_var} ${cpp} PARENT_SCOPE)
endfunction()

file(GLOB shell_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(pelmor_shell STATIC ${shell_srcs})
target_include_directories(pelmor_shell PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(pelmor_shell PUBLIC pelmor_app PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLI)

pelmor_asset_table(program_assets ${CMAKE_SOURCE_DIR}/frontend/out program_assets)
add_executable(pelmor-studio src/main.cpp ${program_assets})
target_link_libraries(pelmor-studio PRIVATE pelmor_shell)

# The same program over the test fixture export, with the automation line protocol (tests, benchmarks).
pelmor_asset_table(fixture_assets ${CMAKE_SOURCE_DIR}/tests/shell/fixtures/export fixture_assets)
add_executable(pelmor-studio-automation src/main.cpp ${fixture_assets})
target_link_libraries(pelmor-studio-automation PRIVATE pelmor_shell)
target_compile_definitions(pelmor-studio-automation PRIVATE PELMOR_AUTOMATION=1)
# Both start their runs under the run guard.
add_dependencies(pelmor-studio pelmor-run-guard)
add_dependencies(pelmor-studio-automation pelmor-run-guard)

# A bare WebKitGTK window that loads the same page, the reference of the shell benchmark.
add_executable(shell_bare_webkit bench/shell_bare_webkit.cpp)
target_link_libraries(shell_bare_webkit PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)

# GTK and WebKit sources and the generated asset tables: one object per file, also in a unity build.
set_target_properties(embed_assets pelmor_shell pelmor-studio pelmor-studio-automation shell_bare_webkit
  PROPERTIES UNITY_BUILD OFF)
