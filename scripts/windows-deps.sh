#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (OpenSSL, PortAudio
# with WASAPI, speexdsp, wxWidgets 3.2 msw, GoogleTest) for
# x86_64-w64-mingw32 from Debian's source packages, static only, into a cache
# folder outside the repository. Each library has a folder of its own, keyed
# by its source version, its patches, its build steps below and the
# toolchain, so a change to one library's recipe rebuilds that library alone.
# A finished library is reused.
#
#   scripts/windows-deps.sh          # prints the libraries' set folder on its last line
#
# The set folder holds one link per library (openssl, portaudio, speexdsp,
# wxwidgets, googletest) to that library's install prefix.
#
# ORVESSA_WINDOWS_DEPS  cache root (default /var/cache/orvessa/windows-deps)
# The machine's apt configuration is left alone: the source packages are found
# through a private sources list and a private lists folder.
set -euo pipefail

REPO="$(cd "$(dirname "$0")/.." && pwd)"
PATCHES="$REPO/scripts/windows-patches"
ROOT="${ORVESSA_WINDOWS_DEPS:-/var/cache/orvessa/windows-deps}"
JOBS="${ORVESSA_WINDOWS_JOBS:-2}"
TRIPLE=x86_64-w64-mingw32
# library=source package; the library's build step is build_<library>.
LIBRARIES=(portaudio=portaudio19 speexdsp=speexdsp googletest=googletest openssl=openssl wxwidgets=wxwidgets3.2)

log() { echo "windows-deps: $*" >&2; }

mkdir -p "$ROOT/apt/lists/partial" "$ROOT/apt/archives/partial"
APT_OPTS=(-o "Dir::Etc::SourceList=$ROOT/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$ROOT/apt/lists" -o "Dir::Cache::Archives=$ROOT/apt/archives"
          -o Debug::NoLocking=1)
# Reading the lists, and each library's build below, hold a lock of their
# own: a second run waits for what it needs, then finds it in the cache.
exec 9>"$ROOT/.lock-apt"
flock 9
echo "deb-src http://deb.debian.org/debian bookworm main" > "$ROOT/apt/sources.list"
if ! ls "$ROOT/apt/lists/"*Sources* >/dev/null 2>&1; then
  log "reading the source package lists"
  apt-get "${APT_OPTS[@]}" update -qq >&2
fi
exec 9>&-
source_version() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null |
    awk -v p="$1" '$1=="Package:" {ok=($2==p)} ok && $1=="Version:" {print $2; exit}'
}

TOOLCHAIN="$REPO/cmake/mingw-w64.cmake"
export CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix

# Each step builds the unpacked source in the current folder into $PREFIX,
# writing its output to $LOG.
#
# The libraries are built at -O1, as the programs are (cmake/mingw-w64.cmake):
# the programs wait on the network and the sound card, the hot parts of
# OpenSSL are its assembly, and a new machine compiles these two libraries
# for about half of its Windows time.
#
# OpenSSL without what a TLS 1.2/1.3 client and its certificate checks never
# use: legacy and national ciphers, engines, DTLS/SSLv3, SRP, compression,
# and the CMS, CMP, OCSP, CT and time-stamp formats.
build_openssl() {
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix= --prefix="$PREFIX" --libdir=lib \
    no-legacy no-engine no-comp no-dtls no-ssl3 no-srp no-srtp no-ts no-cms no-cmp no-ct no-ocsp \
    no-sm2 no-sm3 no-sm4 no-aria no-camellia no-idea no-seed no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 \
    no-whirlpool no-bf no-cast no-ec2m no-ui-console \
    CC=$CC AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib RC=$TRIPLE-windres "CFLAGS=-O1 -Wall" >"$LOG" 2>&1
  make -j"$JOBS" build_libs >>"$LOG" 2>&1
  make install_dev >>"$LOG" 2>&1
}

# WASAPI alone: every endpoint once, under its Unicode name (MME would list
# each microphone a second time, its name through the ANSI code page).
build_portaudio() {
  for f in "$PATCHES"/portaudio-*.patch; do patch -p1 <"$f" >&2; done
  # The bundled MinGW headers are older than the toolchain's own.
  rm -rf src/hostapi/wasapi/mingw-include
  mkdir -p build && cd build
  ../configure --host=$TRIPLE --prefix="$PREFIX" --enable-static --disable-shared \
    --with-winapi=wasapi >"$LOG" 2>&1
  (cd .. && find src -type d) | xargs mkdir -p
  make -j"$JOBS" lib/libportaudio.la >>"$LOG" 2>&1
  make install >>"$LOG" 2>&1
}

# The resampler of the capture layer, in floating point.
build_speexdsp() {
  ./configure --host=$TRIPLE --prefix="$PREFIX" --enable-static --disable-shared --disable-examples >"$LOG" 2>&1
  make -j"$JOBS" -C libspeexdsp >>"$LOG" 2>&1
  make -C libspeexdsp install >>"$LOG" 2>&1
  make -C include install >>"$LOG" 2>&1
  make install-pkgconfigDATA >>"$LOG" 2>&1
}

build_googletest() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON >"$LOG" 2>&1
  cmake --build build -j"$JOBS" >>"$LOG" 2>&1
  cmake --install build >>"$LOG" 2>&1
}

# With wxWidgets' own precompiled header (wx/wxprec.h, made once per library):
# most of its units are a few lines behind <windows.h> and the wx headers, and
# the library builds in about half the processor time it takes without (a
# patch of ours includes the one header that event.cpp then misses when
# text controls are left out).
build_wxwidgets() {
  for f in "$PATCHES"/wxwidgets-*.patch; do patch -p1 <"$f" >&2; done
  mkdir -p build-msw && cd build-msw
  CFLAGS=-O1 CXXFLAGS=-O1 ../configure --host=$TRIPLE --prefix="$PREFIX" --with-msw --disable-shared --enable-unicode --enable-pch \
    --disable-all-features --enable-threads --enable-button --enable-stattext --enable-msgdlg \
    --enable-image --enable-menus --enable-menubar --enable-dynlib --enable-wxdib --enable-regkey \
    --without-libpng --without-libjpeg --without-libtiff --without-zlib --without-expat --without-regex \
    --without-liblzma --disable-webview --disable-mediactrl --disable-accessibility \
    >"$LOG" 2>&1
  make -j"$JOBS" >>"$LOG" 2>&1
  make install >>"$LOG" 2>&1
}

# The key of one library: its source version, its build step, its patches
# and the cross compiler.
library_key() {
  local library=$1 version=$2
  { echo "$version"; declare -f "build_$library"; cat "$PATCHES/$library"-*.patch 2>/dev/null
    $CXX --version | head -n 1; } | sha256sum | cut -c1-12
}

# Builds one library into its own folder unless that folder is complete;
# prints the folder.
library() {
  local library=${1%%=*} package=${1#*=} started=$SECONDS version key
  version="$(source_version "$package")"
  [ -n "$version" ] || { log "source package $package not found"; exit 1; }
  key="$(library_key "$library" "$version")"
  PREFIX="$ROOT/$library-$key"
  exec 8>"$ROOT/.lock-$library"  # released when this subshell ends
  flock 8
  if [ -f "$PREFIX/.complete" ]; then
    log "$library $version: cached"
    echo "$PREFIX"; return
  fi
  log "$library $version: building into $PREFIX"
  rm -rf "$PREFIX"  # what an interrupted build left
  local work
  work="$(mktemp -d "$ROOT/work.XXXXXX")"
  LOG="$work/build.log"
  if ! ( cd "$work" && apt-get "${APT_OPTS[@]}" source -qq --download-only "$package" >&2 &&
         dpkg-source --no-check -x ./*.dsc src >/dev/null && cd src && "build_$library" ); then
    log "$library failed; the end of its log:"
    tail -n 40 "$LOG" >&2
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$work"
  echo "$package=$version" >"$PREFIX/VERSION"
  touch "$PREFIX/.complete"
  log "$library took $((SECONDS - started)) s"
  echo "$PREFIX"
}

prefixes=()
for entry in "${LIBRARIES[@]}"; do  # each in a subshell, which holds that library's lock
  prefix="$(library "$entry")" || exit 1
  prefixes+=("$prefix")
done
# The set: one link per library, named by the libraries' keys together.
SET="$ROOT/set-$(printf '%s\n' "${prefixes[@]}" | sha256sum | cut -c1-12)"
exec 9>"$ROOT/.lock-set"
flock 9
if [ ! -d "$SET" ]; then
  rm -rf "$SET.tmp" && mkdir -p "$SET.tmp"
  for prefix in "${prefixes[@]}"; do
    name="$(basename "$prefix")"
    ln -sfn "../$name" "$SET.tmp/${name%-*}"
    cat "$prefix/VERSION" >>"$SET.tmp/VERSIONS"
  done
  mv -T "$SET.tmp" "$SET"
fi
log "done in $SECONDS s: $SET"
echo "$SET"
