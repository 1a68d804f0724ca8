# Third-party code the project builds itself, from Debian's own source
# packages of the versions apt offers (`apt-get source`; scripts/install-deps
# enables the source entries). Sourced by scripts/install-deps (libzip for
# Linux) and scripts/windows (the Windows libraries), each with `deps` set to
# the folder that keeps the sources (zrodla/) and the marks of what is built.

# The version of the Debian source package `name` that apt offers; ends the
# script when apt knows no source of it (no deb-src entry).
source_version() {
  local version
  version=$(apt-cache showsrc "$1" 2> /dev/null | sed -n 's/^Version: //p' | head -n 1)
  if [[ -z $version ]]; then
    echo "apt nie zna źródeł pakietu $1: dodaj wpis deb-src dla archiwum Debiana i uruchom apt-get update." >&2
    exit 1
  fi
  echo "$version"
}

# Unpacks Debian's source of `name` into zrodla/<name>-<version> (patches
# applied) unless it is already there, and prints that folder.
fetch_source() {
  local name=$1 version folder
  version=$(source_version "$name") || exit 1
  folder=$deps/zrodla/$name-$version
  if [[ ! -f $folder/.rozpakowane ]]; then
    rm -rf "$folder" "$deps/zrodla/pobieranie"
    mkdir -p "$deps/zrodla/pobieranie"
    (cd "$deps/zrodla/pobieranie" && apt-get source -qq "$name=$version" > /dev/null)
    mv "$(find "$deps/zrodla/pobieranie" -mindepth 1 -maxdepth 1 -type d)" "$folder"
    rm -rf "$deps/zrodla/pobieranie"
    touch "$folder/.rozpakowane"
  fi
  echo "$folder"
}

# True when `name` is already built from Debian's current version.
built() {
  local version
  version=$(source_version "$1") || exit 1
  [[ "$(cat "$deps/$1.zbudowane" 2>/dev/null)" == "$version" ]]
}
mark_built() {
  source_version "$1" > "$deps/$1.zbudowane"
}

# libzip with only what the program uses, static: zlib's deflate, no other
# compressor and no encryption (the program never reads or writes an
# encrypted archive).
libzip_options=(
  -DBUILD_SHARED_LIBS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
)
