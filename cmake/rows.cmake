# The reader of the rows files, rows/rows.py, for everything generated from
# them: the exports of the virtual devices (virtual/), the tests' recording
# stand-ins (tests/standin/standins.cmake), the generic row test's cases and
# the fuzz target's seeds. Included once, by the top-level CMakeLists.txt.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ORVELAPI_ROWS_READER ${PROJECT_SOURCE_DIR}/rows/rows.py)

# The DLL file names that a rows file binds.
function(orvelapi_rows_dlls out rows)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rows} ${ORVELAPI_ROWS_READER})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${ORVELAPI_ROWS_READER} dlls ${rows}
                  OUTPUT_VARIABLE dlls COMMAND_ERROR_IS_FATAL ANY)
  set(${out} ${dlls} PARENT_SCOPE)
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
