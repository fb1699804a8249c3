#!/usr/bin/env bash
# Installs what a build needs, and on request what the tests, the fuzzer or the peer benchmark
# need too. Idempotent and quick when all is present.
#
#   scripts/setup.sh                 compiler, libraries and Python headers: enough for `make run`
#   scripts/setup.sh --test          and GoogleTest, pytest, pandas, b3sum, Node.js and the
#                                    pinned npm test peers (`make test`)
#   scripts/setup.sh --bench         the --test set and Google Benchmark (`make bench`)
#   scripts/setup.sh --fuzz          and AFL++ (`make fuzz`)
#   scripts/setup.sh --bench-peers   the --test set and the peer benchmark's graph database
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}

packages=(
  build-essential cmake ninja-build pkg-config g++ ccache
  libfmt-dev libzstd-dev zlib1g-dev libxxhash-dev libcurl4-openssl-dev libssl-dev
  libre2-dev libicu-dev libcmark-dev libyaml-dev libpugixml-dev
  python3 python3-dev
)
tests=0
case "$mode" in
  "") ;;
  --test|--bench-peers) tests=1 ;;
  --bench) tests=1; packages+=(libbenchmark-dev) ;;
  --fuzz) packages+=(afl++) ;;
  *) echo "setup: unknown option $mode" >&2; exit 2 ;;
esac
if [ $tests = 1 ]; then
  packages+=(libgtest-dev libgmock-dev
             python3-pytest python3-pandas python3-numpy b3sum zstd)
fi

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

[ $tests = 1 ] || exit 0

# Node.js and npm for the interop peers (a machine may already carry its own build of them).
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Pinned npm packages, reinstalled only when their lock file changed: the interop peers for the
# tests, and the peer benchmark's graph database (large) only for `make bench-peers`.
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
if [ "$mode" = "--bench-peers" ]; then
  install_npm tools/bench-peers "the peer benchmark's graph database"
fi
