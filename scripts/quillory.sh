#!/usr/bin/env bash
# One entry point for a fresh Debian machine:
#   scripts/quillory.sh start   install what is missing, build, start Quillory
#   scripts/quillory.sh test    install what is missing, build everything, run every test:
#                               the GoogleTest suites, again under AddressSanitizer and UBSan
#                               (build-asan), the fuzz targets for 10 s each when clang is
#                               there (build-fuzz), the Windows cross build when mingw-w64
#                               is there (build-win), and the page tests
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${QUILLORY_BUILD_DIR:-$ROOT/build}
ASAN_BUILD=${QUILLORY_ASAN_BUILD_DIR:-$ROOT/build-asan}
FUZZ_BUILD=${QUILLORY_FUZZ_BUILD:-$ROOT/build-fuzz}
WIN_BUILD=${QUILLORY_WIN_BUILD:-$ROOT/build-win}
MODE=${1:-start}

BUILD_PKGS=(g++ make cmake pkg-config libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev
  libssl-dev zlib1g-dev libbrotli-dev libpcre2-dev libutf8proc-dev libzip-dev libpugixml-dev
  libsimdjson-dev pybind11-dev libpython3-dev libqrencode-dev libgtest-dev libgmock-dev python3 xdg-utils
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-bin fonts-nanum fonts-noto-color-emoji)
# The GTK, WebKitGTK and tray libraries build the desktop program quillory-desktop, notify-send
# shows its notifications, and the Korean and emoji fonts keep its windows free of empty boxes.
# clang and its runtime libraries build the fuzz targets (libFuzzer); mingw-w64 cross-builds
# the Windows pieces; Xvfb, a session bus, the X tools and gdbus run the desktop program's test.
TEST_PKGS=(chromium sqlite3 clang libclang-rt-dev tzdata g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  xvfb xauth dbus dbus-x11 x11-utils imagemagick libglib2.0-bin)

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

JOBS=$(nproc 2>/dev/null || echo 2)

# build DIR [cmake options...] [-- build options...]
build() {
  local dir=$1 opts=() bopts=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  bopts=("$@")
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" >/dev/null
  cmake --build "$dir" -j"$JOBS" "${bopts[@]}"
}

# The applications menu's entry and its icon for this user, the entry starting PROGRAM.
install_desktop_entry() {
  local data=${XDG_DATA_HOME:-$HOME/.local/share}
  mkdir -p "$data/applications" "$data/icons/hicolor/scalable/apps"
  cp "$ROOT/packaging/linux/quillory.svg" "$data/icons/hicolor/scalable/apps/quillory.svg"
  # Inside Exec's quotes \ " ` $ take a backslash and % is doubled; then the value's own escape of \.
  python3 - "$ROOT/packaging/linux/quillory.desktop.in" "$1" "$data/applications/quillory.desktop" <<'PY'
import re, sys
src, program, dest = sys.argv[1:]
quoted = re.sub(r'([\\"`$])', r'\\\1', program).replace('%', '%%').replace('\\', '\\\\')
open(dest, 'w').write(open(src).read().replace('@EXEC@', quoted))
PY
  if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$data/applications" || true
  fi
}

# Every sanitizer report ends its program with a failure; leaks are reported at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

case "$MODE" in
  start)
    install_missing "${BUILD_PKGS[@]}"
    build "$BUILD" -- --target quillory
    # The desktop program exists where CMake found GTK, WebKitGTK and the tray library.
    if grep -q '/quillory-desktop\.dir$' "$BUILD/CMakeFiles/TargetDirectories.txt" 2>/dev/null; then
      cmake --build "$BUILD" -j"$JOBS" --target quillory-desktop
      install_desktop_entry "$BUILD/quillory-desktop"
      if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then exec "$BUILD/quillory-desktop"; fi
    fi
    exec "$BUILD/quillory"
    ;;
  test)
    install_missing "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"
    # A whole build from scratch costs half as much in batches (QUILLORY_UNITY=OFF for a
    # build folder that should recompile file by file).
    build "$BUILD" -DQUILLORY_UNITY=ON
    echo "== sanitizer build (AddressSanitizer, UBSan) in $ASAN_BUILD"
    build "$ASAN_BUILD" -DQUILLORY_SANITIZE=ON -DQUILLORY_BENCH=OFF
    fuzz=""
    if command -v clang++ >/dev/null 2>&1; then
      echo "== fuzz targets (clang, libFuzzer) in $FUZZ_BUILD"
      CXX=clang++ build "$FUZZ_BUILD" -DQUILLORY_FUZZ=ON -DQUILLORY_BENCH=OFF -- --target fuzz_all
      fuzz=yes
    else
      echo "== fuzz targets SKIPPED: clang++ is not installed (apt-get install clang libclang-rt-dev)"
    fi
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
      echo "== Windows cross build (mingw-w64) in $WIN_BUILD"
      build "$WIN_BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake"
    else
      echo "== Windows cross build SKIPPED: mingw-w64 is not installed (apt-get install g++-mingw-w64-x86-64-posix)"
    fi
    # The page tests spend most of their time waiting for the browser: the suites, the suites
    # under the sanitizers and the fuzz runs go one after another beside them.
    echo "== unit and HTTP tests, the same under the sanitizers${fuzz:+, fuzz targets 10 s each}; page tests beside them"
    logs="$BUILD/test-logs"
    rm -rf "$logs" && mkdir -p "$logs"
    step() {  # step NAME COMMAND...: its output into NAME.log, its exit code into NAME.rc
      local name=$1 rc=0
      shift
      "$@" >"$logs/$name.log" 2>&1 || rc=$?
      echo "$rc" >"$logs/$name.rc"
    }
    (
      step ctest bash -c 'cd "$1" && ctest --output-on-failure -j"$2"' _ "$BUILD" "$JOBS"
      step ctest-sanitizers bash -c 'cd "$1" && ctest --output-on-failure -j"$2"' _ "$ASAN_BUILD" "$JOBS"
      if [ -n "$fuzz" ]; then step fuzz env QUILLORY_FUZZ_BUILD="$FUZZ_BUILD" bash "$ROOT/tests/fuzz/run.sh" 10; fi
    ) &
    others=$!
    step e2e env QUILLORY_BIN="$BUILD/quillory" bash "$ROOT/tests/e2e/run.sh"
    wait "$others"
    # Passes first, with their summaries (fuzz runs and page tests in full); failures last, whole.
    ok=0
    for pass in 0 1; do
      for name in ctest ctest-sanitizers fuzz e2e; do
        [ -f "$logs/$name.rc" ] || continue
        rc=$(cat "$logs/$name.rc")
        if [ "$pass" = 0 ] && [ "$rc" = 0 ]; then
          echo "== $name: passed ($logs/$name.log)"
          case $name in fuzz | e2e) cat "$logs/$name.log" ;; *) tail -n 3 "$logs/$name.log" ;; esac
        elif [ "$pass" = 1 ] && [ "$rc" != 0 ]; then
          echo "== $name: FAILED ($logs/$name.log)"
          cat "$logs/$name.log"
          ok=1
        fi
      done
    done
    exit "$ok"
    ;;
  *)
    echo "usage: $0 start|test" >&2
    exit 2
    ;;
esac
