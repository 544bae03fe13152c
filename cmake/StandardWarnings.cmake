# Warnings for our own targets only; third-party headers are system includes.
add_library(morv_warnings INTERFACE)
target_compile_options(morv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wconversion)
# clang's -Wconversion also warns of every signed/unsigned change, which GCC's leaves to
# -Wsign-conversion for C++; both compilers hold the code to the same rules.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(morv_warnings INTERFACE -Wno-sign-conversion)
endif()
if(MORV_WERROR)
  target_compile_options(morv_warnings INTERFACE -Werror)
endif()
