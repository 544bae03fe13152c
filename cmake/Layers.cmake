# The folders under src/ are layers (ARCHITECTURE.md, "Layers"); each is one static library,
# morv_<layer>, declared in its folder's CMakeLists.txt with morv_layer().
#
# Sources include headers as "layer/file.h". No target sees src/ itself: each layer has an
# include folder in the build tree that holds one link, layer-include/<layer>/<layer> ->
# src/<layer>. A library is compiled with its own such folder and, through linking them, with
# those of the layers it stands on, and of no other. So an include that points up or sideways in
# a layer's sources (and in the headers they include) names a file its compiler cannot find,
# and the build fails on it. The layers a library links and the headers it can see are one
# list, the ON list below. tests/CMakeLists.txt proves it with fixtures compiled as a layer.

# morv_layer(NAME [ON LOWER...] SOURCES FILE... [TESTS FILE...])
#   NAME     the folder, src/NAME (the one calling), and the library morv_NAME
#   ON       the layers this one stands on, each declared before it; linked PUBLIC, as this
#            layer's headers include theirs
#   SOURCES  the library's .cpp files, one a line
#   TESTS    the folder's *_test.cpp files, one a line: they go into morv_tests
function(morv_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ON;SOURCES;TESTS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "morv_layer(${name}): usage: morv_layer(NAME [ON LOWER...] "
      "SOURCES FILE... [TESTS FILE...])")
  endif()
  set(lower_libraries)
  foreach(lower IN LISTS arg_ON)
    if(NOT TARGET morv_${lower})
      message(FATAL_ERROR "morv_layer(${name}): ${lower} is not a layer declared before it")
    endif()
    list(APPEND lower_libraries morv_${lower})
  endforeach()

  set(include_root ${CMAKE_BINARY_DIR}/layer-include/${name})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${include_root}/${name} SYMBOLIC)

  add_library(morv_${name} STATIC ${arg_SOURCES})
  target_include_directories(morv_${name} PUBLIC ${include_root})
  target_link_libraries(morv_${name}
    PUBLIC ${lower_libraries}
    PRIVATE morv_warnings morv_sanitizers)

  set_property(GLOBAL APPEND PROPERTY MORV_LAYER_LIBRARIES morv_${name})
  list(TRANSFORM arg_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY MORV_UNIT_TEST_SOURCES ${arg_TESTS})
endfunction()
