# Cross-building for 64-bit Windows with Debian's mingw-w64 (the POSIX
# thread model, for std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KS_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KS_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KS_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KS_MINGW_HOST}-windres)
set(CMAKE_AR ${KS_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KS_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")
# Look for libraries and headers in the mingw sysroot and the cross-built
# dependencies only, never among the build machine's own.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KS_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# ctest runs the tests' programs through Wine (Debian keeps wine64 out of
# PATH).
find_program(KS_WINE NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KS_WINE})
endif()
