# The 32-bit vendor host, orvelapi-host32.exe, for 32-bit vendor DLLs: this
# source tree built again by Debian's i686 mingw-w64, the host alone
# (ORVELAPI_HOST_ONLY). It lands stripped beside the 64-bit build's programs,
# its debug file beside it, and goes into the package. Nothing here runs it:
# these machines run no 32-bit code.
find_program(ORVELAPI_I686_CXX i686-w64-mingw32-g++-posix)
find_program(ORVELAPI_I686_STRIP i686-w64-mingw32-strip)
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT ORVELAPI_I686_CXX)
  message(WARNING "i686-w64-mingw32-g++-posix not found: no 32-bit vendor host (scripts/setup.sh installs it)")
elseif(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  include(ExternalProject)
  set(host32_build ${CMAKE_BINARY_DIR}/host32)
  ExternalProject_Add(orvelapi_host32
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${host32_build}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64-i686.cmake -DORVELAPI_HOST_ONLY=ON
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} "-DCMAKE_CXX_FLAGS_RELEASE=${CMAKE_CXX_FLAGS_RELEASE}"
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${host32_build} --target orvelapi-host --parallel 2
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy ${host32_build}/orvelapi-host32.exe.debug ${CMAKE_BINARY_DIR}/
            COMMAND ${ORVELAPI_I686_STRIP} -o ${CMAKE_BINARY_DIR}/orvelapi-host32.exe ${host32_build}/orvelapi-host32.exe
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/orvelapi-host32.exe ${CMAKE_BINARY_DIR}/orvelapi-host32.exe.debug)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/orvelapi-host32.exe DESTINATION .)
endif()
