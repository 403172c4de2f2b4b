# Runs each line of STEPS as a request of its own orvelapi-call process
# (PROGRAM, under EMULATOR when set) against one virtual device state, a
# fresh file named STATE, and fails unless each output holds the text the
# line expects. A line is `expected text;field;field;...`; '#' starts a
# comment line.
file(REMOVE ${STATE})
set(ENV{ORVELAPI_VIRTUAL_STATE} ${STATE})
file(STRINGS ${STEPS} lines)
set(number 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  math(EXPR number "${number} + 1")
  list(POP_FRONT line expected)
  # Into files, not pipes: the Wine server a first step starts lingers with
  # the pipes open, and reading them would wait for it.
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${line} OUTPUT_FILE ${STATE}.out ERROR_FILE ${STATE}.err)
  file(READ ${STATE}.out out)
  file(READ ${STATE}.err err)
  string(REPLACE "\r" "" out "${out}${err}")
  string(FIND "${out}" "${expected}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "step ${number} (${line}): '${expected}' missing from\n${out}")
  endif()
  message(STATUS "step ${number}: ${line}\n${out}")
endforeach()
