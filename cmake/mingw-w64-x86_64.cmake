# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# so std::thread and std::mutex work as on Linux).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)
# Libraries and headers come from the mingw tree and from the folders the
# caller adds to CMAKE_PREFIX_PATH (the Windows builds of the third-party
# libraries); programs run at build time are the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# KALVON_WINDOWS_DEPS: the folder the Windows builds of the third-party
# libraries are installed in (scripts/windows makes it). Their pkg-config
# files are the only ones seen, never the build machine's.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KALVON_WINDOWS_DEPS)
if(KALVON_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KALVON_WINDOWS_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} "${KALVON_WINDOWS_DEPS}/lib/pkgconfig:/usr/${mingw}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
