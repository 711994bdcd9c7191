# The standard and third-party headers nearly every file reads, compiled once instead of once per
# batch: they are about a third of a batch's compile time. Only headers that do not change with the
# project's own code, so an edit never rebuilds a precompiled header.
option(PELMOR_PRECOMPILED_HEADERS "Precompile the standard and third-party headers" ON)

set(pelmor_pch_LIBRARY
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <asio/post.hpp> <asio/thread_pool.hpp>)
set(pelmor_pch_TEST ${pelmor_pch_LIBRARY} <gtest/gtest.h> <gmock/gmock.h>)
set(pelmor_pch_BENCH ${pelmor_pch_LIBRARY} <benchmark/benchmark.h>)

# pelmor_precompile(<target> LIBRARY|TEST|BENCH): each kind's headers are compiled once, by a
# target of its own that has only what every target of the kind has, and reused by the others: a
# precompiled header costs about as much as a batch. The compilers accept a reused one when the code
# generation flags match (a library's -fPIC, a program's -fPIE, the sanitizer pass's test -O0) and
# the user defines no fewer macros than the donor did; the macros users add do not reach these headers.
function(pelmor_precompile target kind)
  if(NOT PELMOR_PRECOMPILED_HEADERS)
    return()
  endif()
  set(donor pelmor_pch_${kind})
  if(NOT TARGET ${donor})
    set(source ${CMAKE_BINARY_DIR}/pch_donor.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "int main() { return 0; }\n")
    endif()
    if(kind STREQUAL "LIBRARY")
      add_library(${donor} STATIC ${source})
      target_link_libraries(${donor} PRIVATE pelmor_thirdparty)
    else()
      add_executable(${donor} EXCLUDE_FROM_ALL ${source})
      if(kind STREQUAL "TEST")
        target_link_libraries(${donor} PRIVATE pelmor_thirdparty GTest::gtest GTest::gmock)
        if(PELMOR_SANITIZE)
          target_compile_options(${donor} PRIVATE -O0)
        endif()
      else()
        target_link_libraries(${donor} PRIVATE pelmor_thirdparty benchmark::benchmark)
      endif()
    endif()
    target_precompile_headers(${donor} PRIVATE ${pelmor_pch_${kind}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()
