# Fails unless PROGRAM is a Windows program image of the given format that
# imports only system DLLs: a vendor host that runs on any Windows of its
# bitness without a runtime beside it.
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<exe> -DFORMAT=<pei-i386|pei-x86-64> -DMAGIC=<010b|020b>
#         -P check_host_image.cmake
include(${CMAKE_CURRENT_LIST_DIR}/system_dlls.cmake)
if(NOT EXISTS ${PROGRAM})
  message(FATAL_ERROR "${PROGRAM} was not built")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
if(NOT dump MATCHES "file format ${FORMAT}\n")
  string(REGEX MATCH "file format [^\n]*" found "${dump}")
  message(FATAL_ERROR "${PROGRAM} is not ${FORMAT}: ${found}")
endif()
if(NOT dump MATCHES "\nMagic[ \t]+${MAGIC}")
  string(REGEX MATCH "\nMagic[^\n]*" found "${dump}")
  message(FATAL_ERROR "${PROGRAM}'s optional header is not ${MAGIC}: ${found}")
endif()
# A console program, whose window CREATE_NO_WINDOW keeps from showing.
if(NOT dump MATCHES "\nSubsystem[ \t]+00000003")
  message(FATAL_ERROR "${PROGRAM} is not a console program")
endif()
check_system_imports(imports "${dump}")
message(STATUS "${PROGRAM}: ${FORMAT}, imports ${imports}")
