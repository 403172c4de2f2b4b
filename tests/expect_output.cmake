# Runs PROGRAM with ARGS (under EMULATOR when set, with the NAME=VALUE
# settings of ENV, with the file INPUT as its standard input when given) and
# fails unless its output holds every text of EXPECT and none of REJECT, and,
# when EXIT is given, it exits with that status. STREAM=stdout looks at
# standard output alone; otherwise standard output and standard error together.
# REMOVE names files and folders to delete first, for a fresh start.
# Into files, not pipes: a Wine server the program starts lingers with the
# pipes open, and reading them would wait for it.
if(REMOVE)
  file(REMOVE_RECURSE ${REMOVE})
endif()
string(MD5 stem "${PROGRAM};${ARGS};${EXPECT};${REJECT};${ENV}")
set(capture ${CMAKE_CURRENT_BINARY_DIR}/expect-output-${stem})
set(environment "")
if(ENV)
  set(environment ${CMAKE_COMMAND} -E env ${ENV})
endif()
set(input "")
if(INPUT)
  set(input INPUT_FILE ${INPUT})
endif()
execute_process(COMMAND ${environment} ${EMULATOR} ${PROGRAM} ${ARGS} ${input} OUTPUT_FILE ${capture}.out
                ERROR_FILE ${capture}.err RESULT_VARIABLE status)
file(READ ${capture}.out out)
file(READ ${capture}.err err)
file(REMOVE ${capture}.out ${capture}.err)
if(STREAM STREQUAL "stdout")
  set(output "${out}")
else()
  set(output "${out}${err}")
endif()
string(REPLACE "\r" "" output "${output}")
foreach(expected IN LISTS EXPECT)
  string(FIND "${output}" "${expected}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "missing from the output: '${expected}'\n--- output ---\n${output}")
  endif()
endforeach()
foreach(rejected IN LISTS REJECT)
  string(FIND "${output}" "${rejected}" position)
  if(NOT position EQUAL -1)
    message(FATAL_ERROR "unexpected in the output: '${rejected}'\n--- output ---\n${output}")
  endif()
endforeach()
if(NOT "${EXIT}" STREQUAL "" AND NOT "${status}" STREQUAL "${EXIT}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXIT}\n--- output ---\n${output}")
endif()
message(STATUS "${output}")
