# The order the dynamic linker searches the libraries of morv-upload.
#
# At start-up the dynamic linker looks up every symbol the libraries import by walking the
# process's libraries in load order until one defines it. libcurl's own dependencies (its TLS,
# Kerberos and LDAP libraries) import thousands of symbols from libcrypto, libc and each other,
# and by default they load after all of ours, so each lookup first walks past every library of
# ours: that walk was half of a one-product run's instructions. Naming the libraries that define
# the most of those symbols first, as the executable's first dependencies, makes each lookup stop
# early. Only libraries the process loads anyway are named (those libcurl needs on this machine),
# so nothing more is loaded, and a library not found is simply left to its usual place.

# The libraries that answer most of the start's symbol lookups, the busiest first (counted with
# LD_DEBUG=bindings; see bench/README.md, "Start-up").
set(MORV_EARLY_LIBRARIES
    libcrypto libstdc++ libc libgnutls libnettle libkrb5 libunistring libgmp libldap libhogweed
    libssl)

# Sets `out` to the link options that load the libraries of MORV_EARLY_LIBRARIES that `library`
# (a shared library's path) brings into the process, in that order, before any other.
function(morv_early_libraries library out)
  set(options "")
  execute_process(COMMAND ldd "${library}" OUTPUT_VARIABLE listing RESULT_VARIABLE failed
                  ERROR_QUIET)
  if(failed)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  # libstdc++ is ours, not libcurl's: the compiler's own.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(APPEND listing "\n\tlibstdc++.so.6 => ${stdcxx} (0)\n")
  foreach(name IN LISTS MORV_EARLY_LIBRARIES)
    string(REPLACE "+" "\\+" pattern "${name}")
    # "\tlibgnutls.so.30 => /lib/x86_64-linux-gnu/libgnutls.so.30 (0x...)"
    string(REGEX MATCH "[\t ](${pattern}[-.0-9]*\\.so[.0-9]*) => (/[^ \t\n]+)" found "${listing}")
    if(found)
      list(APPEND options "-l:${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(options)
    list(PREPEND options "-Wl,--push-state,--no-as-needed")
    list(APPEND options "-Wl,--pop-state")
  endif()
  set(${out} "${options}" PARENT_SCOPE)
endfunction()
