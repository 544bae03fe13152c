# Fails, naming each, when a .cpp file of src/, sandbox/, tests/support/ or tests/e2e/ is not in
# LISTING (the build's listed-sources.txt, every source its targets name): a file no
# CMakeLists.txt names is never compiled, and the tests in it never run.
# Usage: cmake -DSOURCE_DIR=DIR -DLISTING=FILE -P check-listed.cmake
cmake_minimum_required(VERSION 3.18)

file(STRINGS ${LISTING} listed)
file(GLOB_RECURSE present ${SOURCE_DIR}/src/*.cpp)
file(GLOB others ${SOURCE_DIR}/sandbox/*.cpp ${SOURCE_DIR}/tests/support/*.cpp
  ${SOURCE_DIR}/tests/e2e/*.cpp)
list(APPEND present ${others})
list(SORT present)
set(missing 0)
foreach(file IN LISTS present)
  if(NOT file IN_LIST listed)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
    message("${shown} is in no CMakeLists.txt")
    set(missing 1)
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "check-listed: list each file above in its folder's CMakeLists.txt")
endif()
