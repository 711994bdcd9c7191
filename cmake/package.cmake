# Installing and packaging the program: `cmake --install` lays out the program, its resources, the
# desktop entry and the icons under the prefix; `cpack -G DEB` makes a Debian package of the same.
#
# <prefix>/lib/pelmor-studio/pelmor-studio        the program (the front end is compiled into it)
# <prefix>/lib/pelmor-studio/resources/uv/uv      the uv given with -DPELMOR_BUNDLED_UV, where the look-up reads
# <prefix>/bin/pelmor-studio                      a link to the program
# <prefix>/share/applications/com.pelmorstudio.desktop.desktop, <prefix>/share/icons/hicolor/<size>/apps/
#
# The program lies in a folder of its own because the uv look-up searches beside the executable
# (after following the link), and a uv under <prefix>/bin/resources would be an odd thing to leave in bin.
if(NOT TARGET pelmor-studio)
  return()
endif()
include(GNUInstallDirs)

set(PELMOR_BUNDLED_UV "" CACHE FILEPATH "A uv executable to install beside the program (empty: none)")
set(PELMOR_APP_ID "com.pelmorstudio.desktop")
set(pelmor_libdir "${CMAKE_INSTALL_LIBDIR}/pelmor-studio")
# Debian's multiarch libdir would put the program under lib/<triplet>; a private program folder needs none.
if(CMAKE_INSTALL_LIBDIR MATCHES "^lib/")
  set(pelmor_libdir "lib/pelmor-studio")
endif()

if(NOT EXISTS ${CMAKE_SOURCE_DIR}/frontend/out/index.html)
  message(WARNING "frontend/out is not built: the installed program would carry the placeholder page. "
                  "Run `npm ci && npm run build` in frontend/ first.")
endif()

install(TARGETS pelmor-studio RUNTIME DESTINATION ${pelmor_libdir})
if(TARGET pelmor-run-guard)
  install(TARGETS pelmor-run-guard RUNTIME DESTINATION ${pelmor_libdir})
endif()
if(PELMOR_BUNDLED_UV AND NOT EXISTS "${PELMOR_BUNDLED_UV}")
  message(FATAL_ERROR "PELMOR_BUNDLED_UV names no file: ${PELMOR_BUNDLED_UV}")
endif()
# The uv may also be named when installing, by the same name in the environment of
# `cmake --install` or `cpack`, so one built tree can be packaged with or without it.
install(CODE "set(pelmor_uv \"${PELMOR_BUNDLED_UV}\")
  set(pelmor_uv_dir \"\${CMAKE_INSTALL_PREFIX}/${pelmor_libdir}/resources/uv\")")
install(CODE [[
  if(DEFINED ENV{PELMOR_BUNDLED_UV} AND NOT "$ENV{PELMOR_BUNDLED_UV}" STREQUAL "")
    set(pelmor_uv "$ENV{PELMOR_BUNDLED_UV}")
  endif()
  if(pelmor_uv)
    if(NOT EXISTS "${pelmor_uv}")
      message(FATAL_ERROR "The bundled uv names no file: ${pelmor_uv}")
    endif()
    file(INSTALL DESTINATION "${pelmor_uv_dir}" TYPE PROGRAM FILES "${pelmor_uv}" RENAME uv)
  endif()
]])

# A relative link, so the same tree works under any prefix and inside the package.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
file(CREATE_LINK ../${pelmor_libdir}/pelmor-studio ${CMAKE_BINARY_DIR}/package/pelmor-studio SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package/pelmor-studio DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/packaging/${PELMOR_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The icon list: 32x32.png, 128x128.png and its double-resolution twin.
foreach(pair "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${PELMOR_APP_ID}.png)
endforeach()

set(CPACK_PACKAGE_NAME pelmor-studio)
set(CPACK_PACKAGE_VENDOR "Pelmor Robotics")
set(CPACK_PACKAGE_CONTACT "Pelmor Robotics <support@pelmor.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pelmor Studio: set up, drive and record robots")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_STRIP_FILES ON)
# The libraries' packages come from the linked ELF files (GTK, WebKitGTK, libcurl, libarchive,
# SQLite, libsodium, OpenSSL, brotli, fmt…); the desktop and icon caches are refreshed by triggers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session | dbus-x11")
include(CPack)

# The install test: `cmake --install` of this very tree and `cpack`, nothing built a second time.
if(BUILD_TESTING AND EXISTS ${CMAKE_SOURCE_DIR}/tests/install/package_install_test.cpp)
  add_executable(install_tests ${CMAKE_SOURCE_DIR}/tests/install/package_install_test.cpp)
  target_link_libraries(install_tests PRIVATE pelmor_thirdparty PkgConfig::HTTPLIB OpenSSL::Crypto z bz2 zstd)
  pelmor_test_program(install_tests)
  target_compile_definitions(install_tests PRIVATE PELMOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(install_tests pelmor-studio)
  gtest_discover_tests(install_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS no-asan)
endif()
