# Writes the package's machine-readable copyright file (cmake -P): the program's own paragraph and those
# of the libraries compiled into it (packaging/copyright.in), then one paragraph for each npm package
# the front end ships, read from the lock file, with the notice from the package's own licence file.
#   -DIN=<copyright.in> -DLOCK=<package-lock.json> -DMODULES=<frontend dir> -DOUT=<file>
#   -DLICENSE=<own licence> -DMAINTAINER=<Name <address>> -DHOMEPAGE=<url>
foreach(v IN ITEMS IN LOCK MODULES OUT LICENSE MAINTAINER HOMEPAGE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "copyright.cmake: ${v} is not set")
  endif()
endforeach()

# DEP-5 writes licence expressions without brackets and with lower-case operators.
function(dep5_license expr out)
  string(REGEX REPLACE "[()]" "" expr "${expr}")
  string(REGEX REPLACE " OR " " or " expr "${expr}")
  string(REGEX REPLACE " AND " " and " expr "${expr}")
  set(${out} "${expr}" PARENT_SCOPE)
endfunction()

# A text as a field's continuation lines: each indented by one space, an empty line as " .".
function(dep5_text text out)
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REGEX REPLACE "^\n+" "" text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(body "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+$" "" line "${line}")
    if(line STREQUAL "")
      string(APPEND body " .\n")
    else()
      string(APPEND body " ${line}\n")
    endif()
  endforeach()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

if(LICENSE STREQUAL "proprietary")
  set(OWN_LICENSE_TEXT " All rights reserved. This program may be used and copied only as its maker allows.\n")
else()
  set(OWN_LICENSE_TEXT " The licence ${LICENSE}, as published under that name (https://spdx.org/licenses/${LICENSE}.html).\n")
endif()
dep5_license("${LICENSE}" OWN_LICENSE)
configure_file(${IN} ${OUT}.tmp @ONLY)
file(READ ${OUT}.tmp text)

file(READ ${LOCK} lock)
string(JSON packages GET "${lock}" packages)
string(JSON count LENGTH "${packages}")
math(EXPR last "${count} - 1")
set(npm "")
foreach(i RANGE ${last})
  string(JSON key MEMBER "${packages}" ${i})
  if(key STREQUAL "")
    continue()  # the front end itself
  endif()
  string(JSON entry GET "${packages}" "${key}")
  # Only what the shipped pages can carry: build tools and platform-optional binaries stay out.
  set(shipped TRUE)
  foreach(flag IN ITEMS dev optional devOptional)
    string(JSON value ERROR_VARIABLE missing GET "${entry}" ${flag})
    if(NOT missing AND value)
      set(shipped FALSE)
    endif()
  endforeach()
  if(NOT shipped)
    continue()
  endif()
  string(REGEX REPLACE "^.*node_modules/" "" name "${key}")
  string(JSON version ERROR_VARIABLE missing GET "${entry}" version)
  string(JSON license ERROR_VARIABLE no_license GET "${entry}" license)
  if(no_license)
    message(FATAL_ERROR "copyright.cmake: the npm package ${name} names no licence in ${LOCK}")
  endif()
  dep5_license("${license}" license)
  file(GLOB notices LIST_DIRECTORIES false "${MODULES}/${key}/LICEN[CS]E*" "${MODULES}/${key}/licen[cs]e*"
       "${MODULES}/${key}/COPYING*")
  set(notice "")
  if(notices)
    list(SORT notices)
    list(GET notices 0 notice_file)
    file(READ ${notice_file} notice)
  endif()
  if(notice STREQUAL "" AND NOT EXISTS "${MODULES}/${key}/package.json")
    message(FATAL_ERROR "copyright.cmake: ${MODULES}/${key} is not there: install the front end's packages "
                        "(npm ci in frontend/) before packaging")
  endif()
  if(notice STREQUAL "")
    # A package without a licence file of its own: its licence's standard text, which the file above
    # carries for the MIT licence (as Expat).
    if(NOT license STREQUAL "MIT")
      message(FATAL_ERROR "copyright.cmake: ${key} has no licence file, and no text for ${license} is known")
    endif()
    file(READ "${MODULES}/${key}/package.json" manifest)
    string(JSON author ERROR_VARIABLE no_author GET "${manifest}" author)
    if(no_author)
      set(author "The authors of ${name}")
    elseif(author MATCHES "^{")
      string(JSON author GET "${author}" name)
    endif()
    string(APPEND npm "\nFiles: frontend/${key}/*\n"
                      "Comment: npm package ${name} ${version}, compiled into the embedded pages; it ships no\n"
                      " licence file of its own and names the MIT licence\n"
                      "Copyright: ${author}\n"
                      "License: Expat\n")
    continue()
  endif()
  # The copyright holders as the notice names them, else the package's authors.
  string(REGEX MATCHALL "(^|\n)[ \t]*(Copyright|©)[^\n]*" holders "${notice}")
  set(copyright "")
  foreach(h IN LISTS holders)
    string(STRIP "${h}" h)
    string(REGEX REPLACE "^Copyright[ \t]*(\\([cC]\\)|©)?[ \t]*" "" h "${h}")
    # Templates of the licence text itself ("Copyright [yyyy] [name of copyright owner]") name nobody.
    if(NOT h STREQUAL "" AND NOT h MATCHES "^(notice|and license|owner|license)" AND NOT h MATCHES "[[{]yyyy[]}]")
      string(APPEND copyright "${h}\n")
    endif()
  endforeach()
  if(copyright STREQUAL "")
    set(copyright "The authors of ${name}\n")
  endif()
  list(REMOVE_DUPLICATES copyright)
  dep5_text("${copyright}" copyright_lines)
  string(REGEX REPLACE "^ " "" copyright_lines "${copyright_lines}")
  # Licences Debian ships in /usr/share/common-licenses are referred to, not repeated.
  if(license MATCHES "^(Apache-2\\.0|MPL-2\\.0|CC0-1\\.0)$")
    set(notice "On Debian systems, the full text of the ${license} licence can be found in\n/usr/share/common-licenses/${license}.")
  endif()
  dep5_text("${notice}" notice_lines)
  string(APPEND npm "\nFiles: frontend/${key}/*\n"
                    "Comment: npm package ${name} ${version}, compiled into the embedded pages\n"
                    "Copyright: ${copyright_lines}"
                    "License: ${license}\n${notice_lines}")
endforeach()

file(WRITE ${OUT} "${text}${npm}")
file(REMOVE ${OUT}.tmp)
