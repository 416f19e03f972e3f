#!/usr/bin/env bash
# Installs exactly the Debian packages the build needs that are missing.
# Usage: scripts/install-deps.sh [--window] [--bench] [--browser]
#   --window  also the WebKitGTK development files for the native window
#   --bench   also the load generator used by the HTTP benchmark
#   --browser also Chromium and CJK fonts for the front end's browser test
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlitecpp-dev libsqlite3-dev
  libssl-dev ca-certificates libcurl4-openssl-dev libfmt-dev
  libsnappy-dev libzstd-dev zlib1g-dev libsecp256k1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)
for arg in "$@"; do
  case "$arg" in
    --window) pkgs+=(libwebkit2gtk-4.1-dev xdg-utils) ;;
    --bench) pkgs+=(wrk) ;;
    --browser) pkgs+=(chromium fonts-noto-cjk) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Boost 1.81 conflicts with Debian's default Boost dev packages: the trailing
# '-' tells apt to remove those if something pulled them in.
apt-get install -y -qq --no-install-recommends "${missing[@]}" libboost1.74-dev- libboost-dev-
