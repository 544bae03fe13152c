add_library(morv_sanitizers INTERFACE)
if(MORV_SANITIZE)
  target_compile_options(morv_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(morv_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
