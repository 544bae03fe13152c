# What `cmake --install` puts under the prefix: the two programs, their manual pages, shell
# completion for morv-upload and the documents. Tests, benchmarks and gtest stay in the build.
include(GNUInstallDirs)

set(MORV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/morv-upload)
# Debian's zsh reads packaged completion from vendor-completions; everywhere else (and under
# /usr/local on Debian) site-functions is the place. Chosen again whenever the prefix changes.
set(MORV_ZSH_DIR "" CACHE STRING
  "Folder under the prefix for the zsh completion function (empty: chosen from the prefix)")
if(MORV_ZSH_DIR)
  set(MORV_ZSH_COMPLETION_DIR ${MORV_ZSH_DIR})
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MORV_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(MORV_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()

# Manual pages and the changelog are compressed at build time (gzip -n: no name or time stamp,
# so the bytes depend on the text alone). The pages name the installed documentation folder.
set(MORV_MAN_DOC_DIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/morv-upload)
set(MORV_MAN_PAGES morv-upload morv-sandbox)
set(MORV_COMPRESSED_DOCS)
foreach(page IN LISTS MORV_MAN_PAGES)
  configure_file(${CMAKE_SOURCE_DIR}/man/${page}.1.in ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  list(APPEND MORV_COMPRESSED_DOCS ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/man/changelog COPYONLY)
list(APPEND MORV_COMPRESSED_DOCS ${CMAKE_BINARY_DIR}/man/changelog.gz)
foreach(compressed IN LISTS MORV_COMPRESSED_DOCS)
  string(REGEX REPLACE "\\.gz$" "" plain ${compressed})
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9nkf ${plain}
    DEPENDS ${plain}
    VERBATIM)
endforeach()
add_custom_target(morv_docs ALL DEPENDS ${MORV_COMPRESSED_DOCS})

install(TARGETS morv-upload morv-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/man/morv-upload.1.gz ${CMAKE_BINARY_DIR}/man/morv-sandbox.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/completions/morv-upload
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/completions/_morv-upload DESTINATION ${MORV_ZSH_COMPLETION_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
  ${CMAKE_BINARY_DIR}/man/changelog.gz
  DESTINATION ${MORV_DOC_DIR})
