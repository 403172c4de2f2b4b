# Cross build of the 32-bit vendor host (orvelapi-host32.exe) with Debian's
# i686 mingw-w64 (posix threads). Nothing here can run it: no 32-bit code runs
# on these machines.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The text scans use SSE2, which every processor that runs a Windows of today
# has; 32-bit Windows aligns stacks to 4 bytes only, hence the realignment.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mstackrealign")
