# The Windows build's libraries and flags. nlohmann-json, fmt and spdlog are
# used header-only from their Debian headers (linked into the folder of the
# Windows libraries by scripts/windows), nlohmann-json under the name its
# CMake package gives it on Linux.
if(KALVON_SANITIZE)
  message(FATAL_ERROR "The sanitizers do not exist for mingw-w64; configure the Windows build without KALVON_SANITIZE")
endif()
find_path(KALVON_WINDOWS_INCLUDE fmt/format.h REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${KALVON_WINDOWS_INCLUDE})
target_include_directories(fmt::fmt SYSTEM INTERFACE ${KALVON_WINDOWS_INCLUDE})
# Log files are opened by their UTF-16 names, as every file on Windows is.
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_WCHAR_FILENAMES)

# Text becomes a path only through utf8_path: any other conversion from
# narrow text to a path fails to compile (see the header).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/cmake/straz_sciezek.hpp>)

# Windows 10 is the oldest system the program runs on; Asio needs to know.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
# Every program is one file: the C++ runtime and the threads library are
# linked in, so arkadon.exe needs no DLL beside it.
add_link_options(-static)

# Tests run the Windows programs under Wine, in a Wine prefix of the build's
# own, so that no user's Wine setup is touched. Wine's offers to install its
# .NET and browser engines are declined: nothing here needs them.
#
# They run as the Windows user "Michał", as a print shop's computer has it:
# Wine names the user after USER, and with it the profile folder, %APPDATA%
# and the temporary folder, so every test meets a Polish letter in the paths.
# Wine reads the Unix environment as UTF-8 only under a UTF-8 locale, and
# takes the Windows code page from its character type: Polish, as a Polish
# print shop's Windows has it (code page 1250, which holds "ł"). Under another
# code page Wine writes a shortcut's target with "ł" as "l" and cannot start
# it, where Windows keeps the target's UTF-16 name too. Messages stay
# English, so that the tests' answers to Wine's own dialogs stay the same.
set(KALVON_WINE_USER "Michał")
set(KALVON_WINE_ENV WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LC_ALL= LANG=C.UTF-8 LC_CTYPE=pl_PL.UTF-8
    USER=${KALVON_WINE_USER} LOGNAME=${KALVON_WINE_USER} USERNAME=${KALVON_WINE_USER})
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine ${KALVON_WINE_ENV} /usr/lib/wine/wine64)

# The program's icon is a resource compiled with windres.
enable_language(RC)
