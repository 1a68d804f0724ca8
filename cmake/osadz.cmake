# Turns the file WEJSCIE into a C++ source WYJSCIE that defines the text
# `const char NAZWA[]` (in namespace PRZESTRZEN), so that scripts stay in
# their own files and the program carries them without reading them at run time.
# Run with: cmake -DWEJSCIE=... -DWYJSCIE=... -DNAZWA=... -DPRZESTRZEN=... -P osadz.cmake
file(READ "${WEJSCIE}" tresc HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bajty "${tresc}")
file(WRITE "${WYJSCIE}.tmp"
  "// Generated from ${WEJSCIE} by cmake/osadz.cmake; do not edit.\n"
  "namespace ${PRZESTRZEN} {\n"
  "extern const char ${NAZWA}[];\n"
  "const char ${NAZWA}[] = {${bajty}'\\0'};\n"
  "}\n")
file(COPY_FILE "${WYJSCIE}.tmp" "${WYJSCIE}" ONLY_IF_DIFFERENT)
file(REMOVE "${WYJSCIE}.tmp")
