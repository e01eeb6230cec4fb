#!/usr/bin/env bash
# Installs the packages the project needs (only those missing) and builds the
# project into build/. Safe to run again and again. On Debian the packages
# come from apt (scripts/packages.txt); on macOS from Homebrew
# (scripts/brew-packages.txt), and the app bundle build/Orvessa翻译.app is made
# as well.
#   scripts/setup.sh            packages + build
#   scripts/setup.sh packages   packages only
#   scripts/setup.sh build      build only
#   BUILD_TYPE=Debug scripts/setup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
case "$what" in
  all | packages | build) ;;
  *) echo "usage: scripts/setup.sh [packages|build]" >&2; exit 2 ;;
esac
build_type="${BUILD_TYPE:-RelWithDebInfo}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
  missing=()
  while read -r pkg; do
    [ -z "$pkg" ] && continue
    case "$pkg" in \#*) continue ;; esac
    # A Node.js that is already on the machine serves; Debian's is only a fallback.
    if { [ "$pkg" = nodejs ] && command -v node >/dev/null; } || { [ "$pkg" = npm ] && command -v npm >/dev/null; }; then
      continue
    fi
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done < scripts/packages.txt

  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
  fi
}

install_brew_packages() {
  command -v brew >/dev/null || { echo "setup.sh: macOS needs Homebrew (https://brew.sh) first" >&2; exit 1; }
  missing=()
  while read -r formula; do
    [ -z "$formula" ] && continue
    case "$formula" in \#*) continue ;; esac
    brew list --formula "$formula" >/dev/null 2>&1 || missing+=("$formula")
  done < scripts/brew-packages.txt
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    brew install "${missing[@]}" >&2
  fi
}

if [ "$(uname -s)" = Darwin ]; then
  [ "$what" = build ] || install_brew_packages
  [ "$what" = packages ] && exit 0
  # cmake/apple.cmake finds Homebrew's prefix and its keg-only OpenSSL.
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${CMAKE_ARGS:-} >&2
  cmake --build build -j "$(sysctl -n hw.ncpu)" >&2
  cmake --build build --target macos_bundle >&2
  exit 0
fi

[ "$what" = build ] || install_debian_packages
[ "$what" = packages ] && exit 0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${CMAKE_ARGS:-} >&2
cmake --build build -j "$(nproc)" >&2
