# Compiles go through ccache when it is installed (scripts/install-deps.sh installs it), so a
# rebuild of unchanged files, in any build folder with the same flags, costs a cache look-up.
option(PALOMEX_CCACHE "Compile through ccache when it is installed" ON)
find_program(PALOMEX_CCACHE_PROGRAM ccache)
if(PALOMEX_CCACHE AND PALOMEX_CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${PALOMEX_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${PALOMEX_CCACHE_PROGRAM})
endif()

# Writing full debug information costs a quarter of the compile time of a test file; line tables
# alone (-g1) still give backtraces and sanitizer reports their files and lines. The test builds
# of the Makefile take "lines"; a build for the debugger keeps "full".
set(PALOMEX_DEBUG_INFO "full" CACHE STRING "Debug information where the build type has any: full (-g) or lines (-g1)")
set_property(CACHE PALOMEX_DEBUG_INFO PROPERTY STRINGS full lines)
if(PALOMEX_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

# The sanitizer build parses its headers once per target: GoogleTest, GoogleMock, the HTTP
# server, JSON, fmt and the heaviest of the standard library, precompiled. Unoptimised, a test
# file spends over a quarter of its compile on them; the optimised build spends its time in the
# optimiser, where a precompiled header costs as much as it saves, so it does without.
set(PALOMEX_PCH_APP
  <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <set> <string> <string_view> <thread> <unordered_map> <vector>
  <fmt/core.h> <nlohmann/json.hpp>)
set(PALOMEX_PCH_TESTS ${PALOMEX_PCH_APP} <gmock/gmock.h> <gtest/gtest.h> <httplib.h>)
if(PALOMEX_SANITIZE AND PALOMEX_CCACHE AND PALOMEX_CCACHE_PROGRAM)
  # ccache caches compiles that use a precompiled header only with these relaxations.
  set(palomex_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${PALOMEX_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${palomex_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${palomex_launcher})
endif()

# palomex_precompile(APP|TESTS target...): the precompiled headers of that kind, in the
# sanitizer build.
function(palomex_precompile kind)
  if(PALOMEX_SANITIZE)
    foreach(target ${ARGN})
      target_precompile_headers(${target} PRIVATE ${PALOMEX_PCH_${kind}})
    endforeach()
  endif()
endfunction()

# A whole build compiles each library and test program in batches of sources (a unity build):
# the heavy headers are then parsed once per batch instead of once per file. It is for whole
# builds such as `make test`'s; a developer who edits one file may prefer it off.
option(PALOMEX_UNITY "Compile sources in batches" OFF)
set(PALOMEX_UNITY_BATCH 8 CACHE STRING "Sources per batch of a unity build")
if(PALOMEX_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${PALOMEX_UNITY_BATCH})
  # A source compiled inside a batch counts as included, so g++ would take the file-local types
  # of its classes for a header's mistake.
  add_compile_options(-Wno-subobject-linkage)
endif()
