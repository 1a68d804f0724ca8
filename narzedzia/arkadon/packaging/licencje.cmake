# Writes WYJSCIE: the licences of every third-party library arkadon.exe
# carries, each under its name, taken whole from the copyright file of the
# Debian package it was built from (libzip's from its Debian source in
# ZRODLA, the others as installed on this machine). A file that is missing
# fails the build: the program is never shipped without a licence it owes.
set(skladniki
  "libzip (BSD-3-Clause)|libzip-*/debian/copyright"
  "SQLite (domena publiczna)|/usr/share/doc/libsqlite3-dev/copyright"
  "utf8proc (MIT)|/usr/share/doc/libutf8proc-dev/copyright"
  "zlib (licencja zlib)|/usr/share/doc/libz-mingw-w64-dev/copyright"
  "{fmt} (MIT)|/usr/share/doc/libfmt-dev/copyright"
  "spdlog (MIT)|/usr/share/doc/libspdlog-dev/copyright"
  "JSON for Modern C++, nlohmann-json (MIT)|/usr/share/doc/nlohmann-json3-dev/copyright"
  "Asio (Boost Software License 1.0)|/usr/share/doc/libasio-dev/copyright"
  "Biblioteki uruchomieniowe mingw-w64, w tym winpthreads|/usr/share/doc/mingw-w64-x86-64-dev/copyright"
  "Biblioteki uruchomieniowe GCC: libstdc++ i libgcc (GPL 3 z wyjątkiem GCC Runtime Library Exception)|/usr/share/doc/gcc-mingw-w64-base/copyright")

set(tekst "Kalvon Arkadon zawiera oprogramowanie innych autorów, rozpowszechniane na poniższych licencjach.\n")
foreach(skladnik IN LISTS skladniki)
  string(REPLACE "|" ";" skladnik "${skladnik}")
  list(GET skladnik 0 nazwa)
  list(GET skladnik 1 plik)
  if(NOT IS_ABSOLUTE "${plik}")
    # A source unpacked once per Debian version: the newest one.
    file(GLOB zrodla "${ZRODLA}/${plik}")
    list(SORT zrodla COMPARE NATURAL)
    list(POP_BACK zrodla plik)
  endif()
  if(NOT EXISTS "${plik}")
    message(FATAL_ERROR "The licence of ${nazwa} is missing (${plik})")
  endif()
  file(READ "${plik}" licencja)
  string(APPEND tekst "\n\n==============================================================================\n"
         "${nazwa}\n"
         "==============================================================================\n\n"
         "${licencja}")
endforeach()
# Windows' line ends, so that every editor there shows the lines apart.
string(REPLACE "\n" "\r\n" tekst "${tekst}")
file(WRITE "${WYJSCIE}" "${tekst}")
