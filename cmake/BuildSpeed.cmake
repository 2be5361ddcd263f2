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
