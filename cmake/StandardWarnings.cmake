# Warnings for our own targets only; third-party headers are system includes.
add_library(morv_warnings INTERFACE)
target_compile_options(morv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wconversion)
if(MORV_WERROR)
  target_compile_options(morv_warnings INTERFACE -Werror)
endif()
