add_library(palomex_warnings INTERFACE)
target_compile_options(palomex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
# g++ 12 reports a false -Wrestrict inside std::string concatenation at -O3 (fixed in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(palomex_warnings INTERFACE -Wno-restrict)
endif()
if("$ENV{CI}" STREQUAL "true")
  target_compile_options(palomex_warnings INTERFACE -Werror)
endif()

# The sanitizer build optimises this much (0 or 1): at -O1 the tests run faster under the
# sanitizers and the reports keep their lines.
set(PALOMEX_SANITIZE_OPTIMIZE 0 CACHE STRING "Optimisation level of the sanitizer build")
if(PALOMEX_SANITIZE)
  add_compile_options(-O${PALOMEX_SANITIZE_OPTIMIZE} -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  # The sanitizers' checks make g++ 12 see uninitialised reads in the standard library (regex,
  # function) that are not there; the optimised builds still warn.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
