# The cross build for 64-bit Windows with Debian's mingw-w64 (scripts/setup windows
# installs it): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake, as scripts/build-windows
# does. The POSIX thread model of the compiler (the -posix one) is the one with
# std::thread; everything is linked statically, so pinfinch.exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PINFINCH_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PINFINCH_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PINFINCH_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PINFINCH_MINGW}-windres)

# Libraries and headers of the target alone; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PINFINCH_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The tests run under Wine, in the build folder's own prefix, which tests/wine/run makes
# safe before anything starts there (every COM port on a pseudo-terminal or nowhere).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/run)
