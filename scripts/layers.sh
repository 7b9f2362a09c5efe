#!/usr/bin/env bash
# Prints the include graph between the layers under src/ (one line per edge,
# with the number of includes) and fails on an edge that points up. The build
# refuses such an include too; this shows the graph itself.
#   app -> gateway, queue -> mqtt, cloud, net -> config, core
set -euo pipefail
src=$(cd "$(dirname "$0")/../src" && pwd)

declare -A rank=([core]=0 [config]=1 [net]=2 [mqtt]=2 [cloud]=2 [gateway]=3 [queue]=3 [app]=4)
declare -A edges
status=0
for dir in "$src"/*/; do
  from=$(basename "$dir")
  [[ -n "${rank[$from]:-}" ]] || { echo "layers: $from is not a known layer" >&2; status=1; continue; }
  while IFS= read -r to; do
    [[ "$to" == "$from" ]] && continue
    edges["$from -> $to"]=$((${edges["$from -> $to"]:-0} + 1))
  done < <(grep -ho '^#include "[a-z_]*/' "$dir"*.h "$dir"*.cpp 2>/dev/null | sed 's/#include "//; s#/$##')
done
lines=()
for edge in "${!edges[@]}"; do
  from=${edge%% -> *}
  to=${edge##* -> }
  if [[ -z "${rank[$to]:-}" ]]; then
    verdict="unknown layer"
    status=1
  elif ((rank[$to] >= rank[$from])); then
    verdict="UPWARD"
    status=1
  else
    verdict="down"
  fi
  lines+=("$(printf '%-20s %3d includes  %s' "$edge" "${edges[$edge]}" "$verdict")")
done
printf '%s\n' "${lines[@]}" | sort
exit "$status"
