#!/usr/bin/env bash
# Configures and builds into build/ (or $KWZOT_BUILD).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${KWZOT_BUILD:-$top/build}"
"$top/scripts/deps.sh" "$@"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" >&2
