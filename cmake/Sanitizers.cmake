add_library(morv_sanitizers INTERFACE)
if(MORV_SANITIZE)
  target_compile_options(morv_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(morv_sanitizers INTERFACE -fsanitize=address,undefined)
  # This build is there to run the suite: -O1, as the sanitizers' authors advise, and line
  # tables only, which give the reports their file:line; with GCC the heaviest files compile in
  # a third to less than half of the time of -O2 -g. Later on the command line than the build
  # type's flags, so these win.
  target_compile_options(morv_sanitizers INTERFACE -O1 -g1)
  # GCC's flow analysis misreads the sanitizers' instrumentation and warns of uninitialised
  # values inside the standard library (std::regex's std::function moves); the normal build
  # keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(morv_sanitizers INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# The fuzz build instruments all of our code once, for libFuzzer's coverage feedback and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so every fuzz target links the same
# instrumented layer libraries; only the targets themselves link libFuzzer's main (fuzz/).
if(MORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MORV_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(morv_sanitizers INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(morv_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
