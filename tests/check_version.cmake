# Fails unless the Windows DLL LIBRARY carries a version resource whose file
# and product versions, fixed and as text, are VERSION. WINDRES reads the
# resource back as resource script text.
execute_process(COMMAND ${WINDRES} --input ${LIBRARY} --input-format coff --output-format rc
                OUTPUT_VARIABLE script RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${WINDRES} cannot read the resources of ${LIBRARY}: ${error}")
endif()
string(REPLACE "." ", " numbers "${VERSION}")
foreach(expected "FILEVERSION ${numbers}" "PRODUCTVERSION ${numbers}" "VALUE \"FileVersion\", \"${VERSION}\""
                 "VALUE \"ProductVersion\", \"${VERSION}\"")
  string(FIND "${script}" "${expected}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "'${expected}' missing from the version resource of ${LIBRARY}:\n${script}")
  endif()
endforeach()
message(STATUS "${LIBRARY}: version ${VERSION}")
