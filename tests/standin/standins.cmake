# Recording stand-ins: vendor libraries of the tests' own, built under the
# vendors' file names from the rows files, exporting each function with its
# row's exact C type. Used by the tests and the benchmarks.
include_guard(GLOBAL)

# A recording stand-in for one vendor DLL, exporting every function that the
# rows bind from it. RECORDER replaces the recorder, for stand-ins that only
# answer.
#   orvelapi_add_standin(<target> DLL <file name> ROWS <rows>
#                        [OMIT <export>...] [DIRECTORY <output folder>] [RECORDER <recorder.cpp>])
function(orvelapi_add_standin target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DLL;ROWS;DIRECTORY;RECORDER" "OMIT")
  if(NOT arg_RECORDER)
    set(arg_RECORDER ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/recorder.cpp)
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${source}
                     COMMAND ${Python3_EXECUTABLE} ${ORVELAPI_ROWS_READER} standin ${arg_ROWS} ${arg_DLL} ${source}
                             ${arg_OMIT}
                     DEPENDS ${arg_ROWS} ${ORVELAPI_ROWS_READER} VERBATIM)
  add_library(${target} SHARED ${source} ${arg_RECORDER})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  string(REGEX MATCH "\\.[^.]+$" suffix "${arg_DLL}")
  string(REGEX REPLACE "\\.[^.]+$" "" base "${arg_DLL}")
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${base}" SUFFIX "${suffix}"
                                             CXX_VISIBILITY_PRESET hidden)
  if(arg_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${arg_DIRECTORY}
                                               RUNTIME_OUTPUT_DIRECTORY ${arg_DIRECTORY})
  endif()
  orvelapi_warnings(${target})
endfunction()

# Stand-ins for every DLL of the named libraries; appends the targets to the
# variable named by `out`.
#   orvelapi_add_library_standins(<out> LIBRARIES <name>... [PREFIX <target prefix>]
#                                 [DIRECTORY <output folder>] [RECORDER <recorder.cpp>])
function(orvelapi_add_library_standins out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;DIRECTORY;RECORDER" "LIBRARIES")
  if(NOT arg_PREFIX)
    set(arg_PREFIX standin_)
  endif()
  set(options "")
  if(arg_DIRECTORY)
    list(APPEND options DIRECTORY ${arg_DIRECTORY})
  endif()
  if(arg_RECORDER)
    list(APPEND options RECORDER ${arg_RECORDER})
  endif()
  set(targets ${${out}})
  foreach(name IN LISTS arg_LIBRARIES)
    get_property(rows GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_ROWS)
    orvelapi_rows_dlls(dlls ${rows})
    foreach(dll IN LISTS dlls)
      string(MAKE_C_IDENTIFIER "${arg_PREFIX}${dll}" target)
      string(TOLOWER ${target} target)
      orvelapi_add_standin(${target} DLL ${dll} ROWS ${rows} ${options})
      list(APPEND targets ${target})
    endforeach()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
