#!/usr/bin/env bash
# Builds the frontend and runs its tests: the unit tests (Vitest, jsdom) and the browser test,
# which loads the built module.js into headless Chromium, fills in the configuration page and the
# query editor and checks the JSON they write. Screenshots and reports go to
# test-output/frontend/ at the repository root.
#
# Installs what it needs on Debian 12 (the chromium package when /usr/bin/chromium is missing,
# the pinned npm packages). Every step is bounded in time; runs without a terminal.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
source "$repo/scripts/node-env.sh"
out="${LUMO_TEST_OUTPUT:-$repo/test-output/frontend}"
export LUMO_TEST_OUTPUT="$out"
mkdir -p "$out"
cd "$here"
started=$(date +%s)

if [ ! -x /usr/bin/chromium ]; then
  echo "frontend: installing Chromium"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo -n"; fi
  export DEBIAN_FRONTEND=noninteractive
  timeout 900 $sudo apt-get update </dev/null
  timeout 1200 $sudo apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends chromium chromium-driver </dev/null
fi

"$here/build.sh"

echo "frontend: unit tests"
unit_status=0
timeout 900 npx --no-install vitest run --config vitest.config.ts \
  --reporter=default --reporter=json --outputFile.json="$out/unit-tests.json" </dev/null || unit_status=$?
node -e '
  const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(`unit: ${r.numPassedTests} passed, ${r.numFailedTests} failed`);
' "$out/unit-tests.json" || true

echo "frontend: browser test"
browser_status=0
timeout 600 npx --no-install vite build --config browser/vite.config.ts --logLevel warn </dev/null || browser_status=$?
if [ "$browser_status" -eq 0 ]; then
  timeout 600 node browser/run.mjs </dev/null || browser_status=$?
fi

echo "frontend: tests took $(( $(date +%s) - started )) s"
if [ "$unit_status" -ne 0 ] || [ "$browser_status" -ne 0 ]; then
  echo "frontend: FAILED (unit tests exit $unit_status, browser test exit $browser_status)" >&2
  exit 1
fi
