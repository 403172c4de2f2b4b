# Builds the release zip with CPack (CONFIG) into WORK and fails unless it
# holds exactly the release's files, its text files are those of SOURCE_DIR
# with Windows line endings, its orvelapi.dll carries VERSION (read
# with WINDRES), and, with the virtual devices copied beside orvelapi.dll as
# INSTALL.txt says, its orvelapi-call (under EMULATOR) finds every library
# ready.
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
set(text_files INSTALL.txt README.md docs/integrating.md docs/technician.md docs/virtual-devices.md
               examples/receipt_and_sale.c examples/receipt_and_sale.py
               include/orvelapi.h)
file(GLOB reference_pages RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/docs/reference/*.md)
list(APPEND text_files ${reference_pages})
set(expected ${top}/orvelapi-call.exe ${top}/orvelapi.dll ${top}/virtual/BemaFI64.DLL
             ${top}/virtual/BemaMFD2.DLL ${top}/virtual/CliSiTEF64i.DLL ${top}/virtual/DarumaFrameWork.dll
             ${top}/virtual/InterfaceEpson.dll ${top}/virtual/MP2064.DLL ${top}/virtual/dllsat.dll)
foreach(file IN LISTS text_files)
  list(APPEND expected ${top}/${file})
endforeach()
list(SORT expected)
if(NOT files STREQUAL expected)
  message(FATAL_ERROR "the package holds\n  ${files}\ninstead of\n  ${expected}")
endif()

# Each text file is its source with Windows line endings, and nothing else,
# compared byte for byte (file(READ) would hide the carriage returns).
foreach(file IN LISTS text_files)
  set(source_file ${SOURCE_DIR}/${file})
  if(file STREQUAL "INSTALL.txt")
    set(source_file ${SOURCE_DIR}/packaging/INSTALL.txt)
  endif()
  file(READ ${source_file} source)
  string(REPLACE "\n" "\r\n" source "${source}")
  file(WRITE ${WORK}/expected-text "${source}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/unpacked/${top}/${file} ${WORK}/expected-text
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${file} in the package is not its source with Windows line endings")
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
