#!/usr/bin/env bash
# Installs what is missing, builds the game and fights a battle of the bundled example
# tronks: in a window when there is a display, headless otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)"
tronks=(examples/hunter.tk examples/sniper.tk examples/dodger.tk examples/duck.tk)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/run "$@" "${tronks[@]}"
else
  echo "No display: fighting headless (add a display to watch it in a window)."
  exec build/run --headless --game-clock --seed 1 "$@" "${tronks[@]}" </dev/null
fi
