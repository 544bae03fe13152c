add_library(morv_sanitizers INTERFACE)
if(MORV_SANITIZE)
  target_compile_options(morv_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(morv_sanitizers INTERFACE -fsanitize=address,undefined)
  # GCC's flow analysis misreads the sanitizers' instrumentation and warns of uninitialised
  # values inside the standard library (std::regex's std::function moves); the normal build
  # keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(morv_sanitizers INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
