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

if(PALOMEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
