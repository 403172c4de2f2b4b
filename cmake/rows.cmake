# What is built from each vendor library's rows file (read by rows.py): the
# tests' recording stand-ins under the vendor's file names and the cases of
# the generic row test, and the exports of the virtual devices.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ORVELAPI_ROWS_READER ${PROJECT_SOURCE_DIR}/rows/rows.py)
set(ORVELAPI_STANDIN_DIR ${PROJECT_SOURCE_DIR}/tests/standin)

# The DLL file names that a rows file binds.
function(orvelapi_rows_dlls out rows)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rows} ${ORVELAPI_ROWS_READER})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${ORVELAPI_ROWS_READER} dlls ${rows}
                  OUTPUT_VARIABLE dlls COMMAND_ERROR_IS_FATAL ANY)
  set(${out} ${dlls} PARENT_SCOPE)
endfunction()

# A recording stand-in for one vendor DLL, exporting every function that the
# rows bind from it. RECORDER replaces the recorder, for stand-ins that only
# answer.
#   orvelapi_add_standin(<target> DLL <file name> ROWS <rows>
#                        [OMIT <export>...] [DIRECTORY <output folder>] [RECORDER <recorder.cpp>])
function(orvelapi_add_standin target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DLL;ROWS;DIRECTORY;RECORDER" "OMIT")
  if(NOT arg_RECORDER)
    set(arg_RECORDER ${ORVELAPI_STANDIN_DIR}/recorder.cpp)
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${source}
                     COMMAND ${Python3_EXECUTABLE} ${ORVELAPI_ROWS_READER} standin ${arg_ROWS} ${arg_DLL} ${source}
                             ${arg_OMIT}
                     DEPENDS ${arg_ROWS} ${ORVELAPI_ROWS_READER} VERBATIM)
  add_library(${target} SHARED ${source} ${arg_RECORDER})
  target_include_directories(${target} PRIVATE ${ORVELAPI_STANDIN_DIR})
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

# The generic row test's cases for these libraries.
function(orvelapi_write_row_cases file)
  set(entries "")
  set(depends ${ORVELAPI_ROWS_READER})
  get_property(test_only GLOBAL PROPERTY ORVELAPI_TEST_LIBRARIES)
  foreach(name IN LISTS ARGN)
    get_property(rows GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_ROWS)
    set(entry "${name}=${rows}")
    if(name IN_LIST test_only)
      string(APPEND entry ":test-only")
    endif()
    list(APPEND entries ${entry})
    list(APPEND depends ${rows})
  endforeach()
  add_custom_command(OUTPUT ${file} COMMAND ${Python3_EXECUTABLE} ${ORVELAPI_ROWS_READER} cases ${file} ${entries}
                     DEPENDS ${depends} VERBATIM)
endfunction()
