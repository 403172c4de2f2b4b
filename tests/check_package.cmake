# Builds the release zip with CPack (CONFIG) into WORK and fails unless it
# holds the release's programs, its orvelapi.dll carries VERSION (read
# with WINDRES), and, with the virtual devices copied beside orvelapi.dll as
# INSTALL.txt says, its orvelapi-call (under EMULATOR) finds every library
# ready.
cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CPACK} -G ZIP -B ${WORK} --config ${CONFIG} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
set(top orvelapi-${VERSION}-win64)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/${top}.zip)
  message(FATAL_ERROR "cpack did not make ${top}.zip:\n${out}")
endif()
file(ARCHIVE_EXTRACT INPUT ${WORK}/${top}.zip DESTINATION ${WORK}/unpacked)
file(GLOB_RECURSE files RELATIVE ${WORK}/unpacked ${WORK}/unpacked/*)
list(SORT files)
# What the package holds, its checksums and its links are checked by
# check_package.py; here, that the programs are there and that they run.
set(programs ${top}/orvelapi-call.exe ${top}/orvelapi.dll ${top}/virtual/BemaFI64.DLL
             ${top}/virtual/BemaMFD2.DLL ${top}/virtual/CliSiTEF64i.DLL ${top}/virtual/DarumaFrameWork.dll
             ${top}/virtual/InterfaceEpson.dll ${top}/virtual/MP2064.DLL ${top}/virtual/dllsat.dll)
foreach(program IN LISTS programs)
  if(NOT program IN_LIST files)
    message(FATAL_ERROR "the package lacks ${program}; it holds\n  ${files}")
  endif()
endforeach()

set(LIBRARY ${WORK}/unpacked/${top}/orvelapi.dll)
include(${CMAKE_CURRENT_LIST_DIR}/check_version.cmake)

file(GLOB devices ${WORK}/unpacked/${top}/virtual/*)
file(COPY ${devices} DESTINATION ${WORK}/unpacked/${top})
execute_process(COMMAND ${EMULATOR} ${WORK}/unpacked/${top}/orvelapi-call.exe --doctor 1,2,4,6,11,12
                OUTPUT_FILE ${WORK}/doctor.txt ERROR_FILE ${WORK}/doctor.err RESULT_VARIABLE status)
file(READ ${WORK}/doctor.txt doctor)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the packaged devices are not all ready (exit ${status}):\n${doctor}")
endif()
message(STATUS "${files}\n${doctor}")
