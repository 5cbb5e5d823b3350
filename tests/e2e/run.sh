#!/usr/bin/env bash
# Browser tests of the page: the real quillory binary (QUILLORY_BIN, default build/quillory)
# driven through headless Chromium (CHROMIUM, default the one on PATH).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if [ ! -f node_modules/playwright-core/package.json ]; then
  npm ci --no-audit --no-fund
fi
exec node --test "$@" ./*.test.js
