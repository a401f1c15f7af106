# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers (POSIX
# thread model, so std::thread works). Libraries are looked up only in the
# MinGW root and in the prefixes listed in ZV_MINGW_PREFIXES (the libraries
# that scripts/windows-deps.sh builds), never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# try_compile projects read this file again; hand them the prefix list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZV_MINGW_PREFIXES)
if(NOT ZV_MINGW_PREFIXES AND DEFINED ENV{ZV_MINGW_PREFIXES})
  set(ZV_MINGW_PREFIXES "$ENV{ZV_MINGW_PREFIXES}")
endif()
set(ZV_MINGW_PREFIXES "${ZV_MINGW_PREFIXES}" CACHE STRING "Prefixes of the cross-built libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${ZV_MINGW_TRIPLE} ${ZV_MINGW_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
