# Runs PROGRAM with ARGS (under EMULATOR when set) and fails unless its
# combined output holds every text of EXPECT.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS} OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(output "${out}${err}")
string(REPLACE "\r" "" output "${output}")
foreach(expected IN LISTS EXPECT)
  string(FIND "${output}" "${expected}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "missing from the output: '${expected}'\n--- output ---\n${output}")
  endif()
endforeach()
message(STATUS "${output}")
