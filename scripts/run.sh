#!/usr/bin/env bash
# Installs what is missing, builds the front end and the program, and starts Pelmor Studio.
# Arguments are passed to the program (for example --kiosk).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ -f frontend/package.json ]; then
  source scripts/node-env.sh
  use_frontend_node
  (cd frontend && npm run build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPELMOR_BUILD_BENCH=OFF
cmake --build build -j "$(nproc)"
exec ./build/pelmor-studio "$@"
