# SPDX-License-Identifier: MIT
# Cross-compiles the 32-bit Windows build with Debian's mingw-w64 i686 compilers, posix-thread
# variant (the win32-thread variant has no std::mutex or std::thread), and runs the built
# programs through wine, so ctest can list and run the test suites.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TOKENDEV_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TOKENDEV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOKENDEV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOKENDEV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOKENDEV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: otherwise every program needs the MinGW runtime DLLs next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(TOKENDEV_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOKENDEV_WINE})
