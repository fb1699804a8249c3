#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent and quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config g++
  libfmt-dev libzstd-dev zlib1g-dev libxxhash-dev libcurl4-openssl-dev libssl-dev
  libre2-dev libicu-dev libcmark-dev libyaml-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev python3-pytest python3-pandas python3-numpy
  b3sum afl++ zstd ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js and npm for the interop peers (a machine may already carry its own build of them).
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Pinned npm packages, reinstalled only when their lock file changed: the interop peers always,
# and the peer benchmark's graph database (large) only for `make bench-peers`.
install_npm() {
  local dir=$1 what=$2
  [ -f "$dir/package-lock.json" ] || return 0
  local stamp="$dir/node_modules/.installed-lock"
  if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
    echo "setup: installing $what"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$stamp"
  fi
}
install_npm tools/peers "npm test peers"
if [ "${1:-}" = "--bench-peers" ]; then
  install_npm tools/bench-peers "the peer benchmark's graph database"
fi
