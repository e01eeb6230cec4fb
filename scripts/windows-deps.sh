#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (OpenSSL, PortAudio with
# WASAPI + WMME, wxWidgets 3.2 msw, GoogleTest) for x86_64-w64-mingw32 from
# Debian's source packages, static only, into a cache folder outside the
# repository keyed by the packages' versions. A finished cache is reused.
#
#   scripts/windows-deps.sh          # prints the install prefix on its last line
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
PACKAGES=(openssl portaudio19 wxwidgets3.2 googletest)

log() { echo "windows-deps: $*" >&2; }

mkdir -p "$ROOT/apt/lists/partial" "$ROOT/apt/archives/partial"
# One build at a time: a second run waits here, then finds the cache.
exec 9>"$ROOT/.lock"
flock 9
APT_OPTS=(-o "Dir::Etc::SourceList=$ROOT/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$ROOT/apt/lists" -o "Dir::Cache::Archives=$ROOT/apt/archives"
          -o Debug::NoLocking=1)
echo "deb-src http://deb.debian.org/debian bookworm main" > "$ROOT/apt/sources.list"

# The key is the list of source versions, the patches and RECIPE, so a change
# to any of them builds afresh into a new folder. Raise RECIPE whenever the
# configure or build steps below change.
RECIPE=1
versions() {
  local p
  for p in "${PACKAGES[@]}"; do
    apt-cache "${APT_OPTS[@]}" showsrc "$p" 2>/dev/null |
      awk -v p="$p" '$1=="Package:" {ok=($2==p)} ok && $1=="Version:" {print p"="$2; exit}'
  done
}
if ! ls "$ROOT/apt/lists/"*Sources* >/dev/null 2>&1; then
  log "reading the source package lists"
  apt-get "${APT_OPTS[@]}" update -qq >&2
fi
VERS="$(versions)"
[ "$(echo "$VERS" | grep -c =)" -eq ${#PACKAGES[@]} ] || { log "source packages not found: $VERS"; exit 1; }
SUM="$( (echo "recipe $RECIPE"; echo "$VERS"; cat "$PATCHES"/*) | sha256sum | cut -c1-12)"
PREFIX="$ROOT/$SUM"
if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
  echo "$PREFIX"; exit 0
fi

log "building into $PREFIX"
echo "$VERS" | sed 's/^/  /' >&2
mkdir -p "$PREFIX"  # a library finished by an interrupted run is kept (its .done- mark)
WORK="$(mktemp -d "$ROOT/work.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
for p in "${PACKAGES[@]}"; do
  ( mkdir "$p" && cd "$p" && apt-get "${APT_OPTS[@]}" source -qq --download-only "$p" >&2 &&
    dpkg-source --no-check -x ./*.dsc src >/dev/null )
done
TOOLCHAIN="$REPO/cmake/mingw-w64.cmake"
export CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix

build_openssl() {
  log "OpenSSL"
  cd "$WORK/openssl/src"
  ./Configure mingw64 no-shared no-tests --cross-compile-prefix= --prefix="$PREFIX" --libdir=lib \
    CC=$CC AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib RC=$TRIPLE-windres >"$WORK/openssl.log" 2>&1
  make -j"$JOBS" build_libs >>"$WORK/openssl.log" 2>&1
  make install_dev >>"$WORK/openssl.log" 2>&1
}

build_portaudio() {
  log "PortAudio"
  cd "$WORK/portaudio19/src"
  for f in "$PATCHES"/portaudio-*.patch; do patch -p1 <"$f" >&2; done
  # The bundled MinGW headers are older than the toolchain's own.
  rm -rf src/hostapi/wasapi/mingw-include
  mkdir -p build && cd build
  ../configure --host=$TRIPLE --prefix="$PREFIX" --enable-static --disable-shared \
    --with-winapi=wmme,wasapi >"$WORK/portaudio.log" 2>&1
  (cd .. && find src -type d) | xargs mkdir -p
  make -j"$JOBS" lib/libportaudio.la >>"$WORK/portaudio.log" 2>&1
  make install >>"$WORK/portaudio.log" 2>&1
}

build_googletest() {
  log "GoogleTest"
  cmake -S "$WORK/googletest/src" -B "$WORK/googletest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON >"$WORK/googletest.log" 2>&1
  cmake --build "$WORK/googletest/build" -j"$JOBS" >>"$WORK/googletest.log" 2>&1
  cmake --install "$WORK/googletest/build" >>"$WORK/googletest.log" 2>&1
}

build_wxwidgets() {
  log "wxWidgets"
  cd "$WORK/wxwidgets3.2/src"
  for f in "$PATCHES"/wxwidgets-*.patch; do patch -p1 <"$f" >&2; done
  mkdir -p build-msw && cd build-msw
  ../configure --host=$TRIPLE --prefix="$PREFIX" --with-msw --disable-shared --enable-unicode \
    --disable-all-features --enable-threads --enable-button --enable-stattext --enable-msgdlg \
    --enable-image --enable-menus --enable-menubar --enable-dynlib --enable-wxdib --enable-regkey \
    --without-libpng --without-libjpeg --without-libtiff --without-zlib --without-expat --without-regex \
    --without-liblzma --disable-webview --disable-mediactrl --disable-accessibility \
    >"$WORK/wxwidgets.log" 2>&1
  make -j"$JOBS" >>"$WORK/wxwidgets.log" 2>&1
  make install >>"$WORK/wxwidgets.log" 2>&1
}

run() {
  local started=$SECONDS
  if [ -f "$PREFIX/.done-$1" ]; then
    log "$1: kept from an earlier run"
    return
  fi
  if ! "$1"; then
    log "$1 failed; the end of its log:"
    tail -n 40 "$WORK/${1#build_}.log" >&2
    exit 1
  fi
  touch "$PREFIX/.done-$1"
  log "$1 took $((SECONDS - started)) s"
}
run build_portaudio
run build_googletest
run build_openssl
run build_wxwidgets

echo "$VERS" >"$PREFIX/VERSIONS"
touch "$PREFIX/.complete"
log "done in $SECONDS s: $PREFIX"
echo "$PREFIX"
