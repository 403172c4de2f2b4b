# Compiles bad_rows.cpp once per ROW_CASE and checks that the build fails with
# a message naming the fault, and that the file compiles without one.
#   cmake -DCOMPILER=<c++> -DSOURCE_DIR=<repo>/src -DFILE=<bad_rows.cpp> -P check_bad_rows.cmake
set(cases unknown_argument_kind reply_names_no_buffer reply_names_no_number ret_of_a_void_result
          ret_of_a_text_result trimmed_ret_of_a_number_result one_log_name_per_buffer
          number_source_for_a_buffer_kind pointer_kind_needs_a_number_field ordinal_expected
          reply_names_no_argument unknown_reply_item buffer_source_for_a_number_kind arguments_start_at_field_3
          duplicate_request_name)
set(flags -std=c++20 -fsyntax-only -I${SOURCE_DIR})

execute_process(COMMAND ${COMPILER} ${flags} ${FILE} RESULT_VARIABLE result ERROR_VARIABLE message)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the well-written rows do not compile:\n${message}")
endif()

set(number 0)
foreach(fault IN LISTS cases)
  math(EXPR number "${number} + 1")
  execute_process(COMMAND ${COMPILER} ${flags} -DROW_CASE=${number} ${FILE} RESULT_VARIABLE result
                  ERROR_VARIABLE message)
  if(result EQUAL 0)
    message(FATAL_ERROR "row case ${number} (${fault}) compiled")
  endif()
  if(NOT message MATCHES "${fault}")
    message(FATAL_ERROR "row case ${number}: the message does not name ${fault}:\n${message}")
  endif()
  message(STATUS "row case ${number} rejected: ${fault}")
endforeach()
