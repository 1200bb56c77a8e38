# Cross toolchain for the Windows build: mingw-w64 with the posix thread model
# (the win32 model of GCC 12 has no std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VARDOK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARDOK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARDOK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARDOK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VARDOK_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VARDOK_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The static libraries built by scripts/windows-deps (-DVARDOK_WINDEPS=... or
# the environment variable of the same name).
if(NOT VARDOK_WINDEPS AND DEFINED ENV{VARDOK_WINDEPS})
  set(VARDOK_WINDEPS $ENV{VARDOK_WINDEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARDOK_WINDEPS)

# Never search the Linux system: its headers would mix glibc into the build.
set(CMAKE_FIND_ROOT_PATH /usr/${VARDOK_MINGW_TRIPLE} ${VARDOK_WINDEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the test executables (ctest, gtest_discover_tests).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VARDOK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
  if(VARDOK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VARDOK_WINE})
  endif()
endif()
