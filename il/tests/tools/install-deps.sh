#!/bin/sh
# Installs what the a.out fixtures need, when it is missing: clang (which
# compiles C for SPARC), the cross binutils (as and ld for 32-bit SPARC) and
# the multi-target binutils (nm that reads SPARC archives).
set -eu

missing=""
command -v clang >/dev/null 2>&1 || missing="$missing clang"
command -v sparc64-linux-gnu-ld >/dev/null 2>&1 || missing="$missing binutils-sparc64-linux-gnu"
command -v sparc64-linux-gnu-as >/dev/null 2>&1 || missing="$missing binutils-sparc64-linux-gnu"
nm --help 2>/dev/null | grep -q elf32-sparc || missing="$missing binutils-multiarch"

if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
fi

if ! clang --print-targets 2>/dev/null | grep -qw sparc; then
  echo "install-deps: this clang has no SPARC target" >&2
  exit 1
fi
