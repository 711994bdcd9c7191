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
# The ELF machine number of the target (e_machine), which a bundled uv must carry: a script, a file of
# another architecture or a non-program would only fail on the user's machine, at the first set-up.
set(pelmor_elf_machines "x86_64:3e00" "amd64:3e00" "aarch64:b700" "arm64:b700" "armv7l:2800" "arm:2800" "i686:0300"
    "riscv64:f300")
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" pelmor_cpu)
set(pelmor_uv_machine "")
foreach(pair IN LISTS pelmor_elf_machines)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 cpu)
  if(cpu STREQUAL pelmor_cpu)
    list(GET pair 1 pelmor_uv_machine)
  endif()
endforeach()
set(PELMOR_UV_CHECK [[
  function(pelmor_check_uv path machine)
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      message(FATAL_ERROR "The bundled uv names no file: ${path}")
    endif()
    file(READ "${path}" head LIMIT 20 HEX)
    string(SUBSTRING "${head}" 0 8 magic)
    if(NOT magic STREQUAL "7f454c46")
      message(FATAL_ERROR "The bundled uv is not an executable program (no ELF header): ${path}")
    endif()
    string(LENGTH "${head}" n)
    if(n LESS 40)
      message(FATAL_ERROR "The bundled uv is cut short: ${path}")
    endif()
    # e_type 2 (a program) or 3 (a position-independent one), little-endian.
    string(SUBSTRING "${head}" 32 4 type)
    if(NOT type STREQUAL "0200" AND NOT type STREQUAL "0300")
      message(FATAL_ERROR "The bundled uv is an ELF file but not an executable program: ${path}")
    endif()
    string(SUBSTRING "${head}" 36 4 found)
    if(machine AND NOT found STREQUAL machine)
      message(FATAL_ERROR "The bundled uv is a program for another architecture (ELF machine ${found}, "
                          "this build targets ${machine}): ${path}")
    endif()
  endfunction()
]])
cmake_language(EVAL CODE "${PELMOR_UV_CHECK}")
if(PELMOR_BUNDLED_UV)
  pelmor_check_uv("${PELMOR_BUNDLED_UV}" "${pelmor_uv_machine}")
endif()
# The uv may also be named when installing, by the same name in the environment of
# `cmake --install` or `cpack`, so one built tree can be packaged with or without it.
install(CODE "set(pelmor_uv \"${PELMOR_BUNDLED_UV}\")
  set(pelmor_uv_machine \"${pelmor_uv_machine}\")
  set(pelmor_uv_dir \"\${CMAKE_INSTALL_PREFIX}/${pelmor_libdir}/resources/uv\")")
install(CODE "${PELMOR_UV_CHECK}")
install(CODE [[
  if(DEFINED ENV{PELMOR_BUNDLED_UV} AND NOT "$ENV{PELMOR_BUNDLED_UV}" STREQUAL "")
    set(pelmor_uv "$ENV{PELMOR_BUNDLED_UV}")
  endif()
  if(pelmor_uv)
    pelmor_check_uv("${pelmor_uv}" "${pelmor_uv_machine}")
    file(INSTALL DESTINATION "${pelmor_uv_dir}" TYPE PROGRAM FILES "${pelmor_uv}" RENAME uv)
  endif()
]])
# A stripped install strips the bundled uv as well, as Debian strips every program of a package, and
# drops the compilers' and linker's .comment notes, which a package carries for nothing.
install(CODE "set(pelmor_strip \"${CMAKE_STRIP}\")
  set(pelmor_objcopy \"${CMAKE_OBJCOPY}\")
  set(pelmor_programs \"\${CMAKE_INSTALL_PREFIX}/${pelmor_libdir}/pelmor-studio;\${CMAKE_INSTALL_PREFIX}/${pelmor_libdir}/pelmor-run-guard;\${CMAKE_INSTALL_PREFIX}/${pelmor_libdir}/resources/uv/uv\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP AND pelmor_objcopy)
    foreach(program IN LISTS pelmor_programs)
      # cpack installs under a staging folder named by DESTDIR.
      set(program "$ENV{DESTDIR}${program}")
      if(EXISTS "${program}")
        execute_process(COMMAND "${pelmor_strip}" --strip-unneeded "${program}" RESULT_VARIABLE rc)
        if(rc EQUAL 0)
          execute_process(COMMAND "${pelmor_objcopy}" --remove-section=.comment "${program}" RESULT_VARIABLE rc)
        endif()
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "Stripping ${program} failed")
        endif()
      endif()
    endforeach()
  endif()
]])

# A relative link, so the same tree works under any prefix and inside the package.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
file(CREATE_LINK ../${pelmor_libdir}/pelmor-studio ${CMAKE_BINARY_DIR}/package/pelmor-studio SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package/pelmor-studio DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/packaging/${PELMOR_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The icon list: 32 to 128 pixels, the 128's double-resolution twin and the scalable drawing.
install(FILES ${CMAKE_SOURCE_DIR}/icons/scalable.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${PELMOR_APP_ID}.svg)
foreach(pair "32x32.png:32x32" "48x48.png:48x48" "64x64.png:64x64" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${PELMOR_APP_ID}.png)
endforeach()

# What a package carries beside the program: the copyright file (the program's licence, the libraries
# compiled in and the front end's npm packages, read from the lock file at build time), the Debian
# changelog and the manual page (both compressed as Debian does, without a time stamp), the AppStream
# metadata.
set(pelmor_docdir ${CMAKE_INSTALL_DATADIR}/doc/pelmor-studio)
set(pelmor_pkg ${CMAKE_BINARY_DIR}/package)
set(pelmor_lock ${CMAKE_SOURCE_DIR}/frontend/package-lock.json)
add_custom_command(OUTPUT ${pelmor_pkg}/copyright
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/packaging/copyright.in -DLOCK=${pelmor_lock}
          -DMODULES=${CMAKE_SOURCE_DIR}/frontend -DOUT=${pelmor_pkg}/copyright "-DLICENSE=${PELMOR_LICENSE}"
          "-DMAINTAINER=${PELMOR_MAINTAINER}" "-DHOMEPAGE=${PELMOR_HOMEPAGE}" -P ${CMAKE_SOURCE_DIR}/cmake/copyright.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/copyright.in ${pelmor_lock} ${CMAKE_SOURCE_DIR}/cmake/copyright.cmake
  COMMENT "Writing the package's copyright file" VERBATIM)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${pelmor_pkg}/changelog @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/pelmor-studio.1 ${pelmor_pkg}/pelmor-studio.1 @ONLY)
foreach(doc changelog pelmor-studio.1)
  add_custom_command(OUTPUT ${pelmor_pkg}/${doc}.gz
    COMMAND gzip -9nc ${pelmor_pkg}/${doc} > ${pelmor_pkg}/${doc}.gz
    DEPENDS ${pelmor_pkg}/${doc} COMMENT "Compressing ${doc}")
endforeach()
if(PELMOR_LICENSE STREQUAL "proprietary")
  set(PELMOR_METAINFO_LICENSE "LicenseRef-proprietary")
else()
  set(PELMOR_METAINFO_LICENSE "${PELMOR_LICENSE}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/${PELMOR_APP_ID}.metainfo.xml.in ${pelmor_pkg}/${PELMOR_APP_ID}.metainfo.xml @ONLY)
add_custom_target(pelmor_package_docs ALL
  DEPENDS ${pelmor_pkg}/copyright ${pelmor_pkg}/changelog.gz ${pelmor_pkg}/pelmor-studio.1.gz)
install(FILES ${pelmor_pkg}/copyright ${pelmor_pkg}/changelog.gz DESTINATION ${pelmor_docdir})
install(FILES ${pelmor_pkg}/pelmor-studio.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pelmor_pkg}/${PELMOR_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# lintian's readings of the program that are no fault of the package, each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/pelmor-studio.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME pelmor-studio)

set(CPACK_PACKAGE_NAME pelmor-studio)
set(CPACK_PACKAGE_VENDOR "Pelmor Robotics")
set(CPACK_PACKAGE_CONTACT "${PELMOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELMOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PELMOR_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "set up, drive and record Tandrell robots")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pelmor Studio is the desktop application for the robots of the Tandrell
line. It sets up the robots, drives them, records and replays datasets, and
downloads and runs robot-learning policies. Every robot action runs in a
Python runtime that the application installs and supervises.

In kiosk mode, on the robot's own computer with a touch screen, it also
hosts the robot process, answers discovery on the local network, drives by
keyboard, manages Wi-Fi and pairs the robot with the cloud.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_STRIP_FILES ON)
# The libraries' packages come from the linked ELF files (GTK, WebKitGTK, libcurl, libarchive,
# SQLite, libsodium, OpenSSL, brotli, fmt…); the desktop and icon caches are refreshed by triggers.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session | dbus-x11")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/deb_installed_size.cmake)
include(CPack)

# The install test: `cmake --install` of this very tree and `cpack`, nothing built a second time.
if(BUILD_TESTING AND EXISTS ${CMAKE_SOURCE_DIR}/tests/install/package_install_test.cpp)
  add_executable(install_tests ${CMAKE_SOURCE_DIR}/tests/install/package_install_test.cpp)
  target_link_libraries(install_tests PRIVATE pelmor_thirdparty PkgConfig::HTTPLIB OpenSSL::Crypto z bz2 zstd)
  pelmor_test_program(install_tests)
  # The bundled uv of the tests: a real program for the target that runs the fake uv's script.
  add_executable(fake_uv_program ${CMAKE_SOURCE_DIR}/tests/install/fake_uv_program.cpp)
  target_include_directories(fake_uv_program PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(install_tests PRIVATE PELMOR_BINARY_DIR="${CMAKE_BINARY_DIR}"
    PELMOR_FAKE_UV_PROGRAM="$<TARGET_FILE:fake_uv_program>" PELMOR_HOMEPAGE="${PELMOR_HOMEPAGE}"
    PELMOR_MAINTAINER="${PELMOR_MAINTAINER}")
  add_dependencies(install_tests pelmor-studio fake_uv_program pelmor_package_docs)
  gtest_discover_tests(install_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS no-asan ${PELMOR_TEST_CORE})
endif()
