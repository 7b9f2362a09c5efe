#!/usr/bin/env bash
# Sets everything up, builds Release and runs the broker in the console.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLLENBY_TESTS=OFF >/dev/null
cmake --build build --target hollenby
if [ ! -f build/config.xml ]; then
  cp packaging/config.xml build/config.xml
  echo "No config.xml beside the executable yet: wrote the example configuration to build/config.xml (edit it, then restart)."
fi
echo "Log file: build/Hollenby Logs.log"
exec build/hollenby
