# Vendor libraries that will not load, broken as workstations break them,
# for the load diagnosis: built for the other word size, needing a library
# that is missing beside them or two levels down, or not readable. Built
# with this build's own compiler, so that they are ELF files natively and
# PE files in the Windows build; the 32-bit one with a 32-bit compiler.
#
# The parts go to field/parts/, each install of the cases below to
# field/<case>/ with a copy of orvelapi and orvelapi-call beside it.
set(FIELD_DIR ${CMAKE_BINARY_DIR}/field)
set(FIELD_PARTS ${FIELD_DIR}/parts)
set(FIELD_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/field)

# A part: `target` built from dependency.cpp with `define`, named `file` in
# `folder` of the parts. On Linux its own folder is its run path, as vendors
# ship such libraries, and the build's own run path is left out.
function(field_part target file folder define)
  add_library(${target} SHARED ${FIELD_SOURCE}/dependency.cpp)
  target_compile_definitions(${target} PRIVATE ${define})
  string(REGEX MATCH "\\.[^.]+$" suffix "${file}")
  string(REGEX REPLACE "\\.[^.]+$" "" base "${file}")
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${base}" SUFFIX "${suffix}"
                                             LIBRARY_OUTPUT_DIRECTORY ${FIELD_PARTS}/${folder}
                                             RUNTIME_OUTPUT_DIRECTORY ${FIELD_PARTS}/${folder}
                                             ARCHIVE_OUTPUT_DIRECTORY ${FIELD_DIR}/import
                                             CXX_VISIBILITY_PRESET hidden
                                             BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")
  if(NOT WIN32)
    target_link_options(${target} PRIVATE -Wl,--no-as-needed)
  endif()
endfunction()

# The library others need is zlibwapi.dll, a name vendors ship: Wine brings
# a zlib1.dll of its own, which would always be found.
field_part(field_zlibwapi zlibwapi.dll "" FIELD_ZLIB)
field_part(field_satcomm satcomm.dll "" FIELD_SATCOMM)
target_link_libraries(field_satcomm PRIVATE field_zlibwapi)

# The SAT library's stand-in, every export of it, needing zlibwapi.dll, or
# satcomm.dll and through it zlibwapi.dll.
get_property(FIELD_SAT_ROWS GLOBAL PROPERTY ORVELAPI_LIBRARY_sat_ROWS)
foreach(need zlibwapi satcomm)
  string(TOUPPER "FIELD_NEEDS_${need}" define)
  string(REPLACE "ZLIBWAPI" "ZLIB" define "${define}")
  orvelapi_add_standin(field_dllsat_needs_${need} DLL dllsat.dll ROWS ${FIELD_SAT_ROWS}
                       DIRECTORY ${FIELD_PARTS}/dllsat_needs_${need})
  target_sources(field_dllsat_needs_${need} PRIVATE ${FIELD_SOURCE}/dependency.cpp)
  target_compile_definitions(field_dllsat_needs_${need} PRIVATE ${define})
  target_link_libraries(field_dllsat_needs_${need} PRIVATE field_${need})
  set_target_properties(field_dllsat_needs_${need} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN"
                                                             ARCHIVE_OUTPUT_DIRECTORY ${FIELD_DIR}/import)
  if(NOT WIN32)
    target_link_options(field_dllsat_needs_${need} PRIVATE -Wl,--no-as-needed)
  endif()
endforeach()

# On Linux, a run path of the older kind (DT_RPATH) serves the libraries
# below too, while DT_RUNPATH serves only the library's own needs: a
# satcomm.dll without a run path of its own, and a dllsat.dll with a DT_RPATH.
if(NOT WIN32)
  field_part(field_satcomm_plain satcomm.dll plain FIELD_SATCOMM)
  target_link_libraries(field_satcomm_plain PRIVATE field_zlibwapi)
  set_target_properties(field_satcomm_plain PROPERTIES INSTALL_RPATH "")
  field_part(field_dllsat_rpath dllsat.dll dllsat_rpath FIELD_NEEDS_SATCOMM)
  target_link_libraries(field_dllsat_rpath PRIVATE field_satcomm_plain)
  target_link_options(field_dllsat_rpath PRIVATE -Wl,--disable-new-dtags -Wl,-rpath-link,${FIELD_PARTS})
endif()

# BemaFI64.DLL built for 32 bits.
set(FIELD_32BIT ${FIELD_PARTS}/32bit/BemaFI64.DLL)
if(WIN32)
  find_program(FIELD_32BIT_COMPILER i686-w64-mingw32-gcc REQUIRED)
  set(field_32bit_flags -shared)
else()
  set(FIELD_32BIT_COMPILER ${CMAKE_CXX_COMPILER})
  # No 32-bit C library is needed: the library uses none.
  set(field_32bit_flags -m32 -shared -nostdlib -fPIC -x c)
endif()
add_custom_command(OUTPUT ${FIELD_32BIT}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${FIELD_PARTS}/32bit
                   COMMAND ${FIELD_32BIT_COMPILER} ${field_32bit_flags} ${FIELD_SOURCE}/wrong_machine.c -o ${FIELD_32BIT}
                   DEPENDS ${FIELD_SOURCE}/wrong_machine.c VERBATIM)
add_custom_target(field_32bit DEPENDS ${FIELD_32BIT})

# Natively, the same parts as Windows DLLs too, for reading PE files under
# the sanitizers.
set(FIELD_PE_PARTS "")
if(NOT WIN32)
  set(FIELD_PE_PARTS ${FIELD_DIR}/pe)
  find_program(FIELD_PE64_COMPILER NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++ REQUIRED)
  find_program(FIELD_PE32_COMPILER i686-w64-mingw32-gcc REQUIRED)
  set(pe_flags -shared -static -O1)
  set(pe_outputs ${FIELD_PE_PARTS}/zlibwapi.dll ${FIELD_PE_PARTS}/satcomm.dll
                 ${FIELD_PE_PARTS}/dllsat_needs_zlibwapi/dllsat.dll ${FIELD_PE_PARTS}/dllsat_needs_satcomm/dllsat.dll
                 ${FIELD_PE_PARTS}/32bit/BemaFI64.DLL)
  add_custom_command(
    OUTPUT ${pe_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FIELD_PE_PARTS}/dllsat_needs_zlibwapi
            ${FIELD_PE_PARTS}/dllsat_needs_satcomm ${FIELD_PE_PARTS}/32bit
    COMMAND ${FIELD_PE64_COMPILER} ${pe_flags} -DFIELD_ZLIB ${FIELD_SOURCE}/dependency.cpp
            -o ${FIELD_PE_PARTS}/zlibwapi.dll
    COMMAND ${FIELD_PE64_COMPILER} ${pe_flags} -DFIELD_SATCOMM ${FIELD_SOURCE}/dependency.cpp
            ${FIELD_PE_PARTS}/zlibwapi.dll -o ${FIELD_PE_PARTS}/satcomm.dll
    COMMAND ${FIELD_PE64_COMPILER} ${pe_flags} -DFIELD_NEEDS_ZLIB ${FIELD_SOURCE}/dependency.cpp
            ${FIELD_PE_PARTS}/zlibwapi.dll -o ${FIELD_PE_PARTS}/dllsat_needs_zlibwapi/dllsat.dll
    COMMAND ${FIELD_PE64_COMPILER} ${pe_flags} -DFIELD_NEEDS_SATCOMM ${FIELD_SOURCE}/dependency.cpp
            ${FIELD_PE_PARTS}/satcomm.dll -o ${FIELD_PE_PARTS}/dllsat_needs_satcomm/dllsat.dll
    COMMAND ${FIELD_PE32_COMPILER} -shared ${FIELD_SOURCE}/wrong_machine.c -o ${FIELD_PE_PARTS}/32bit/BemaFI64.DLL
    DEPENDS ${FIELD_SOURCE}/dependency.cpp ${FIELD_SOURCE}/wrong_machine.c VERBATIM)
  add_custom_target(field_pe_parts DEPENDS ${pe_outputs})
endif()

# The installs: orvelapi and orvelapi-call beside
#   wrong_machine/       a 32-bit BemaFI64.DLL
#   missing_dependency/  dllsat.dll needing zlibwapi.dll, which is nowhere
#   dependency_beside/   dllsat.dll and the zlibwapi.dll it needs: ready
#   missing_two_down/    dllsat.dll needing satcomm.dll, beside it, which
#                        needs zlibwapi.dll, which is nowhere
#   unreadable/          a dllsat.dll that cannot be read: a folder
set(field_cases wrong_machine missing_dependency dependency_beside missing_two_down unreadable)
set(field_commands COMMAND ${CMAKE_COMMAND} -E rm -rf ${FIELD_DIR}/cases)
foreach(case IN LISTS field_cases)
  list(APPEND field_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${FIELD_DIR}/cases/${case}
       COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:orvelapi> $<TARGET_FILE:orvelapi-call> ${FIELD_DIR}/cases/${case})
endforeach()
set(field_zlibwapi_file $<TARGET_FILE:field_zlibwapi>)
list(APPEND field_commands
     COMMAND ${CMAKE_COMMAND} -E copy ${FIELD_32BIT} ${FIELD_DIR}/cases/wrong_machine/
     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:field_dllsat_needs_zlibwapi> ${FIELD_DIR}/cases/missing_dependency/
     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:field_dllsat_needs_zlibwapi> ${field_zlibwapi_file}
             ${FIELD_DIR}/cases/dependency_beside/
     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:field_dllsat_needs_satcomm> $<TARGET_FILE:field_satcomm>
             ${FIELD_DIR}/cases/missing_two_down/
     COMMAND ${CMAKE_COMMAND} -E make_directory ${FIELD_DIR}/cases/unreadable/dllsat.dll)
add_custom_target(field_cases ALL ${field_commands} VERBATIM)
add_dependencies(field_cases orvelapi orvelapi-call field_32bit field_zlibwapi field_satcomm field_dllsat_needs_zlibwapi
                 field_dllsat_needs_satcomm)
if(FIELD_PE_PARTS)
  add_dependencies(field_cases field_pe_parts field_satcomm_plain field_dllsat_rpath)
endif()
set(FIELD_CASES ${FIELD_DIR}/cases)
# The concurrency and unload tests load the orvelapi copy of missing_dependency/.
add_dependencies(concurrency_tests field_cases)
add_dependencies(unload_tests field_cases)

# What a technician sees of each: --doctor names the cause, and a request
# shows the reason the failed load logged.
set(field_32bit_kind "32-bit shared library")
if(WIN32)
  set(field_32bit_kind "32-bit DLL")
endif()
#   field_case_test(<case> <code> <request fields> REASON <number> CAUSE <the cause's text, as list elements where it has ";">)
function(field_case_test case code request)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "REASON" "CAUSE")
  set(program ${FIELD_CASES}/${case}/orvelapi-call${CMAKE_EXECUTABLE_SUFFIX})
  list(GET arg_CAUSE 0 cause_start)
  orvelapi_call_test(field_doctor_${case} PROGRAM ${program} ARGS --doctor ${code} EXIT 3
                     EXPECT "    not usable, reason ${arg_REASON} (" ${arg_CAUSE}
                            "): not ready: reason ${arg_REASON}, ")
  orvelapi_call_test(field_request_${case} PROGRAM ${program} ARGS ${request} EXIT 1
                     EXPECT "status -8888" "reason ${arg_REASON} (" " cannot be loaded: ${cause_start}" ${arg_CAUSE}
                            "'orvelapi-call --doctor ${code}'")
endfunction()
field_case_test(wrong_machine 2 "2;Bematech_FI_LeituraX" REASON 102
                CAUSE "BemaFI64.DLL is a ${field_32bit_kind}" " orvelapi is 64-bit")
# Windows, under Wine, sees the build's folders on drive Z:.
set(field_missing_folder ${FIELD_CASES}/missing_dependency)
if(WIN32)
  string(REPLACE "/" "\\" field_missing_folder "Z:${field_missing_folder}")
endif()
field_case_test(missing_dependency 12 "12;ConsultarSAT;1" REASON 103
                CAUSE "dllsat.dll needs zlibwapi.dll, found in none of: ${field_missing_folder} (")
field_case_test(missing_two_down 12 "12;ConsultarSAT;1" REASON 103
                CAUSE "dllsat.dll needs satcomm.dll, which needs zlibwapi.dll, found in none of: ")
field_case_test(unreadable 12 "12;ConsultarSAT;1" REASON 106 CAUSE "dllsat.dll cannot be read: ")
orvelapi_call_test(field_doctor_dependency_beside PROGRAM ${FIELD_CASES}/dependency_beside/orvelapi-call${CMAKE_EXECUTABLE_SUFFIX}
                   ARGS --doctor 12 EXIT 0 EXPECT "library 12 (dllsat.dll): ready" REJECT "not usable")
orvelapi_call_test(field_request_dependency_beside PROGRAM ${FIELD_CASES}/dependency_beside/orvelapi-call${CMAKE_EXECUTABLE_SUFFIX}
                   ARGS 12 ConsultarSAT 1 EXIT 0 EXPECT "status 1")

# The reader and the diagnosis on these files, and on damaged ones.
orvelapi_add_test_binary(load_diagnosis_tests unit/load_diagnosis_test.cpp)
target_compile_definitions(load_diagnosis_tests PRIVATE "FIELD_PARTS=\"${FIELD_PARTS}\""
                                                        "FIELD_PE_PARTS=\"${FIELD_PE_PARTS}\"")
add_dependencies(load_diagnosis_tests field_cases)
