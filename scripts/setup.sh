#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: prints nothing and touches nothing when all packages are present;
# refreshes the package lists only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  g++ clang clang-format clang-tidy libclang-rt-14-dev
  libboost-all-dev rapidjson-dev picojson-dev
  libssl-dev libcurl4-openssl-dev libzip-dev zlib1g-dev libsqlite3-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  chromium xvfb xdg-utils xdg-user-dirs openssl fonts-inter

)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js runs the page-side script tests; it may come from Debian or from another source.
if ! command -v node >/dev/null 2>&1; then
  echo "setup: installing nodejs"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs >/dev/null
fi
