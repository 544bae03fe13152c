# Compiles SOURCE exactly as the library morv_LAYER compiles its own files: the command of one of
# them, as the build's compile_commands.json records it, with SOURCE and a scratch object in
# their place. Prints what the compiler said; fails when the compile does.
# Usage: cmake -DBUILD_DIR=DIR -DLAYER=NAME -DSOURCE=FILE -DOBJECT=FILE -P compile-as-layer.cmake
cmake_minimum_required(VERSION 3.19)  # string(JSON)

file(READ ${BUILD_DIR}/compile_commands.json entries)
string(JSON count LENGTH "${entries}")
math(EXPR last "${count} - 1")
set(command)
foreach(i RANGE ${last})
  string(JSON entry GET "${entries}" ${i})
  string(JSON candidate GET "${entry}" command)
  if(candidate MATCHES "/morv_${LAYER}\\.dir/")
    set(command ${candidate})
    string(JSON directory GET "${entry}" directory)
    break()
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "compile-as-layer: no file of morv_${LAYER} in ${BUILD_DIR}/compile_commands.json")
endif()

separate_arguments(arguments UNIX_COMMAND "${command}")
list(FIND arguments -o at)
math(EXPR at "${at} + 1")
list(REMOVE_AT arguments ${at})
list(INSERT arguments ${at} ${OBJECT})
list(FIND arguments -c at)
math(EXPR at "${at} + 1")
list(REMOVE_AT arguments ${at})
list(INSERT arguments ${at} ${SOURCE})

list(JOIN arguments " " shown)
message("compile-as-layer: ${shown}")
get_filename_component(object_dir ${OBJECT} DIRECTORY)
file(MAKE_DIRECTORY ${object_dir})
execute_process(COMMAND ${arguments} WORKING_DIRECTORY ${directory}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "compile-as-layer: ${SOURCE} does not compile as morv_${LAYER}")
endif()
