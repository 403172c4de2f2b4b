# Compiles bad_rows.cpp once per case and checks that the build fails with
# exactly one error, which names the fault and where it lies; that the file
# compiles without a case; and that every fault the notation knows has a case.
#   cmake -DCOMPILER=<c++> -DSOURCE_DIR=<repo>/src -DFILE=<bad_rows.cpp> -P check_bad_rows.cmake

cmake_minimum_required(VERSION 3.25)

# <case>|<fault>|<where the message must say it lies>
set(cases
    "unknown_argument_kind|unknown_argument_kind|the kind `bfu` of argument 1, `f3 bfu`"
    "argument_needs_a_source_and_a_kind|argument_needs_a_source_and_a_kind|argument 2, `f4`"
    "field_reference_expected|field_reference_expected|the field `g3` of argument 1, `g3 buf`"
    "arguments_start_at_field_3|arguments_start_at_field_3|the field `f2` of argument 1, `f2 buf`"
    "number_expected|number_expected|the number `x5` of argument 1, `space(x5) buf`"
    "buffer_source_for_a_number_kind|buffer_source_for_a_number_kind|the source `f3` of argument 1, `f3 int`"
    "number_source_for_a_buffer_kind|number_source_for_a_buffer_kind|the source `nil` of argument 1, `nil buf`"
    "pointer_kind_needs_a_number_field|pointer_kind_needs_a_number_field|the source `1` of argument 1, `1 int*`"
    "too_many_arguments|too_many_arguments|argument 33, `7 short`"
    "one_log_name_per_buffer|one_log_name_per_buffer|the log names `CX`: 1 name for 2 buffers"
    "unknown_result_kind|unknown_result_kind|the result clause `result txt`"
    "unknown_reply_item|unknown_reply_item|reply item 3, `output(f3)`"
    "unterminated_literal|unterminated_literal|reply item 3, `\\\"done F`"
    "ordinal_expected|ordinal_expected|the ordinal `1rd` of reply item 3, `out(1rd)`"
    "reply_names_no_argument|reply_names_no_argument|the argument `2nd` of reply item 3, `out(2nd)`"
    "reply_names_no_buffer|reply_names_no_buffer|the buffer argument `f3` of reply item 3, `out(f3)`"
    "reply_names_no_number|reply_names_no_number|the number argument `f3` of reply item 3, `num(f3)`"
    "ret_of_a_text_result|ret_of_a_text_result|reply item 1, `ret`"
    "ret_of_a_void_result|ret_of_a_void_result|reply item 1, `ret`"
    "trimmed_ret_of_a_number_result|trimmed_ret_of_a_number_result|reply item 1, `trim(ret)`"
    "duplicate_request_name|duplicate_request_name|the request name `TWICE` of rows 2 and 3"
    "duplicate_library_code|duplicate_library_code|the code `7` of the libraries first and second"
    "reserved_library_code|reserved_library_code|the code `999` of the library second, which the bridge answers itself"
    "first_fault_of_a_row|unknown_argument_kind|the kind `bfu` of argument 2, `f4 bfu`"
    "malformed_row_among_good_ones|reply_names_no_buffer|the buffer argument `f4` of reply item 3, `enc(f4)`")
set(flags -std=c++20 -fsyntax-only -I${SOURCE_DIR})

execute_process(COMMAND ${COMPILER} ${flags} ${FILE} RESULT_VARIABLE result ERROR_VARIABLE message)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the well-written rows do not compile:\n${message}")
endif()

set(faults_with_a_case "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 fault)
  list(GET parts 2 where)
  list(APPEND faults_with_a_case ${fault})
  execute_process(COMMAND ${COMPILER} ${flags} -DCASE_${name} ${FILE} RESULT_VARIABLE result ERROR_VARIABLE message)
  if(result EQUAL 0)
    message(FATAL_ERROR "case ${name} compiled")
  endif()
  string(REGEX MATCHALL ": error: " errors "${message}")
  list(LENGTH errors error_count)
  if(NOT error_count EQUAL 1)
    message(FATAL_ERROR "case ${name}: ${error_count} errors instead of one:\n${message}")
  endif()
  string(FIND "${message}" "Malformed<orvelapi::marshal::notation::row_error::Fault::${fault}," named_fault)
  string(FIND "${message}" "Where{\"${where}\"}" named_place)
  if(named_fault EQUAL -1 OR named_place EQUAL -1)
    message(FATAL_ERROR "case ${name}: the error does not name ${fault} at \"${where}\":\n${message}")
  endif()
  message(STATUS "case ${name} rejected: ${fault} at ${where}")
endforeach()

# Every fault that notation.hpp declares has a case above.
file(READ ${SOURCE_DIR}/marshal/notation.hpp notation)
string(REGEX MATCH "enum class Fault[^{]*{([^}]*)}" declaration "${notation}")
string(REGEX MATCHALL "[a-z_0-9]+," declared "${CMAKE_MATCH_1}")
list(LENGTH declared declared_count)
if(declared_count LESS 2)
  message(FATAL_ERROR "no faults found in ${SOURCE_DIR}/marshal/notation.hpp")
endif()
foreach(fault IN LISTS declared)
  string(REPLACE "," "" fault "${fault}")
  if(NOT fault STREQUAL "none" AND NOT fault IN_LIST faults_with_a_case)
    message(FATAL_ERROR "the fault ${fault} has no case in bad_rows.cpp")
  endif()
endforeach()
