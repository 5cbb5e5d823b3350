#!/usr/bin/env bash
# Browser tests of the page: the real quillory binary (QUILLORY_BIN, default build/quillory)
# driven through headless Chromium (CHROMIUM, default the one on PATH).
# Test files named on the command line (paths from where it is typed) run alone; arguments
# starting with "-" go to node (give values with "=", e.g. --test-name-pattern=계정).
set -euo pipefail
opts=()
files=()
for a in "$@"; do
  if [[ $a == -* ]]; then opts+=("$a"); else files+=("$(realpath "$a")"); fi
done
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund
fi
if [ ${#files[@]} -eq 0 ]; then files=(./*.test.js); fi
exec node --test "${opts[@]}" "${files[@]}"
