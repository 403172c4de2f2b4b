# Compiles the wire codec and its compile-time layout check with the 32-bit
# compiler (Debian's i686 MinGW): the 32-bit host's frames come from the same
# source, and its size_t and pointers are half as wide. Nothing here can run
# the result: this machine runs no 32-bit code.
#   cmake -DCOMPILER=<i686 g++> -DOBJDUMP=<i686 objdump> -DSOURCE_DIR=<project> -DWORK=<folder> -P build_32_bit.cmake
file(MAKE_DIRECTORY ${WORK})
set(flags -std=c++20 -Wall -Wextra -Werror -I${SOURCE_DIR}/src)
foreach(source src/wire/frame.cpp tests/wire/layout_check.cpp)
  get_filename_component(name ${source} NAME_WE)
  execute_process(COMMAND ${COMPILER} ${flags} -DEXPECTED_BITNESS=32 -c ${SOURCE_DIR}/${source} -o ${WORK}/${name}.o
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${source} does not build for 32-bit Windows:\n${errors}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -f ${WORK}/${name}.o OUTPUT_VARIABLE header RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT header MATCHES "file format pe-i386")
    message(FATAL_ERROR "${name}.o is not a 32-bit object:\n${header}")
  endif()
endforeach()
