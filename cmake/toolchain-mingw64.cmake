# Cross build for 64-bit Windows with Debian's MinGW-w64 (GCC, POSIX thread model).
# Used by scripts/windows.sh for the libraries and the project; CMAKE_PREFIX_PATH names
# the directories of the cross-built libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MNO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MNO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MNO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${MNO_MINGW_HOST}-windres)
set(CMAKE_AR ${MNO_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MNO_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come from the target's directory and the cross-built libraries'
# prefixes (CMAKE_PREFIX_PATH, searched as given), never from the build machine's /usr;
# programs (perl, node, the Linux test tools) do come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${MNO_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_SYSTEM_IGNORE_PREFIX_PATH /usr /usr/local /)

# Static C, C++ and thread runtime: the .exe needs no DLL beside it. Large objects (Asio
# and Beast coroutines) need the big-object COFF format.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries found as static archives only.
set(OPENSSL_USE_STATIC_LIBS ON)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
