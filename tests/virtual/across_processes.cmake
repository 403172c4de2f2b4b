# Runs each line of STEPS as a request of its own orvelapi-call process
# (PROGRAM, under EMULATOR when set) against one virtual device state, a
# fresh file named STATE, and fails unless each output holds the text the
# line expects. A line is `expected text;field;field;...`; '#' starts a
# comment line. The paper goes to the folder STATE.paper; a line
# `paper:<file>;expected text;...` checks that the file of that folder holds
# each text.
file(REMOVE ${STATE})
file(REMOVE_RECURSE ${STATE}.paper)
set(ENV{ORVELAPI_VIRTUAL_STATE} ${STATE})
set(ENV{ORVELAPI_VIRTUAL_PAPER} ${STATE}.paper)
file(STRINGS ${STEPS} lines)
set(number 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  math(EXPR number "${number} + 1")
  if(line MATCHES "^paper:")
    list(POP_FRONT line file)
    string(REGEX REPLACE "^paper:" "" file "${file}")
    if(NOT EXISTS ${STATE}.paper/${file})
      message(FATAL_ERROR "step ${number}: no paper ${file}")
    endif()
    file(READ ${STATE}.paper/${file} printed)
    foreach(expected IN LISTS line)
      string(FIND "${printed}" "${expected}" position)
      if(position EQUAL -1)
        message(FATAL_ERROR "step ${number}: '${expected}' missing from ${file}:\n${printed}")
      endif()
    endforeach()
    message(STATUS "step ${number}: ${file} holds ${line}")
    continue()
  endif()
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
