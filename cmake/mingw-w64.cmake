# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for std::thread):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLORY_MINGW_PREFIX x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${QUILLORY_MINGW_PREFIX}-g++-posix ${QUILLORY_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${QUILLORY_MINGW_PREFIX}-gcc-posix ${QUILLORY_MINGW_PREFIX}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${QUILLORY_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLORY_MINGW_PREFIX})
# Libraries and headers come from the Windows sysroot only, never from the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not offer the build machine's .pc files either.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${QUILLORY_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
