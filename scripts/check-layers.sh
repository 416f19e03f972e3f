#!/usr/bin/env bash
# Checks that no #include crosses a layer the wrong way. Each folder of
# backend/src may include only itself and the folders listed for it.
set -euo pipefail
cd "$(dirname "$0")/../backend/src"

declare -A allowed=(
  [core]=""
  [async]="core"
  [config]="core"
  [persistence]="core"
  [parquet]="core"
  [strategy]="core"
  [trading]="persistence async core"
  [net]="async core"
  [market]="net parquet async core"
  [exchange]="net async core"
  [execution]="exchange trading market net async persistence core"
  [alerts]="net async core"
  [risk]="alerts trading persistence async core"
  [engine]="risk execution exchange alerts trading market strategy persistence config net async core"
  [backtest]="strategy market parquet core"
  [catalog]="backtest strategy market persistence parquet net core"
  [search]="backtest strategy market parquet net async core"
  [ai]="strategy trading persistence parquet config net async core"
  [scanner]="strategy market persistence parquet net async core"
  [derivatives]="config net parquet async core"
  [http]="async core"
  [launcher]="core"
  [cli]="backtest strategy parquet market core"
  [app]="http async config persistence launcher engine derivatives ai scanner search execution risk alerts catalog backtest trading market strategy parquet net core"
  [replay]="http parquet async core"
)

status=0
for dir in */; do
  dir=${dir%/}
  if [[ -z ${allowed[$dir]+set} ]]; then
    echo "check-layers: folder '$dir' has no entry in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"${line#*:}")
    [[ $inc == "$dir" ]] && continue
    if [[ " ${allowed[$dir]} " != *" $inc "* ]]; then
      echo "check-layers: $file includes $inc/, which $dir/ may not use" >&2
      status=1
    fi
  done < <(grep -rHE '^#include "[^/"]+/' "$dir" || true)
done
[[ $status -eq 0 ]] && echo "check-layers: ok"
exit $status
