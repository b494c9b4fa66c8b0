#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing.  Extra package names may be given as arguments.
set -euo pipefail
pkgs=(g++ cmake ninja-build make python3 binutils libgtest-dev libgmock-dev
      clang binutils-multiarch binutils-sparc64-linux-gnu "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
