#!/usr/bin/env bash
# One entry point for a fresh Debian machine:
#   scripts/quillory.sh start   install what is missing, build, start Quillory
#   scripts/quillory.sh test    install what is missing, build, run every test
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${QUILLORY_BUILD_DIR:-$ROOT/build}
MODE=${1:-start}

BUILD_PKGS=(g++ make cmake pkg-config libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
  libssl-dev zlib1g-dev libbrotli-dev libpcre2-dev libutf8proc-dev libzip-dev libpugixml-dev
  libsimdjson-dev pybind11-dev libpython3-dev libgtest-dev libgmock-dev python3 xdg-utils)
TEST_PKGS=(chromium)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node may come from another source than Debian's packages; only its absence matters.
  if [ "$MODE" = test ]; then
    command -v node >/dev/null 2>&1 || missing+=(nodejs)
    command -v npm >/dev/null 2>&1 || missing+=(npm)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

build() {
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j"$jobs"
}

case "$MODE" in
  start)
    install_missing "${BUILD_PKGS[@]}"
    build
    exec "$BUILD/quillory"
    ;;
  test)
    install_missing "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"
    build
    jobs=$(nproc 2>/dev/null || echo 2)
    (cd "$BUILD" && ctest --output-on-failure -j"$jobs")
    QUILLORY_BIN="$BUILD/quillory" bash "$ROOT/tests/e2e/run.sh"
    ;;
  *)
    echo "usage: $0 start|test" >&2
    exit 2
    ;;
esac
