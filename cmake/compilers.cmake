# The compilers of a preset, by family (KORVEL_COMPILER: gnu or clang) and
# build machine: on Linux, Debian's g++ and gcc, or its clang 14 (whose
# sanitizer and libFuzzer runtimes scripts/packages-clang.txt installs); on
# macOS, Xcode's clang for both families, the compiler Apple ships there.
# CMakePresets.json names this file as each preset's toolchain; a compiler
# given on the command line (-DCMAKE_CXX_COMPILER=...) still wins.
if(NOT KORVEL_COMPILER)
  set(KORVEL_COMPILER gnu)
endif()
if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Darwin")
  set(_korvel_cxx clang++)
  set(_korvel_cc clang)
elseif(KORVEL_COMPILER STREQUAL "clang")
  set(_korvel_cxx clang++-14)
  set(_korvel_cc clang-14)
else()
  set(_korvel_cxx g++)
  set(_korvel_cc gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${_korvel_cxx})
endif()
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${_korvel_cc})
endif()
