#!/usr/bin/env bash
# Builds the frontend and runs its tests: the unit tests (Vitest, jsdom) and the browser test,
# which loads the built module.js into headless Chromium, fills in the configuration page and the
# query editor and checks the JSON they write. Both run twice: against the @grafana packages
# module.js is built with, and against those of the oldest Grafana plugin.json admits
# (grafana-11.6/, type-checked too), with the same module.js. Screenshots and reports go to
# test-output/frontend/ at the repository root (the older set's into grafana-11.6/ there).
# LUMO_RETAKE_SCREENSHOTS=1 takes the catalog screenshots in frontend/img/ again, from the main
# set's run; look at them before committing them.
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

failures=()
# One package set: the unit tests, then the shipped module.js (built once, above) in a test page
# built from the set's packages. $1 is the set's folder, $2 its Vitest config, $3 the page's Vite
# config, $4 the page's build folder, $5 where reports and screenshots go.
check_set() {
  local dir=$1 unit_config=$2 page_config=$3 page=$4 results=$5 name react
  name="Grafana $(node -p 'require(process.argv[1]).devDependencies["@grafana/data"]' "$dir/package.json")"
  react=$(node -p 'require(process.argv[1]).devDependencies.react' "$dir/package.json")
  mkdir -p "$results"
  echo "frontend ($name): unit tests"
  timeout 900 npx --no-install vitest run --config "$unit_config" \
    --reporter=default --reporter=json --outputFile.json="$results/unit-tests.json" </dev/null || failures+=("unit tests ($name)")
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(`unit (${process.argv[2]}): ${r.numPassedTests} passed, ${r.numFailedTests} failed`);
  ' "$results/unit-tests.json" "$name" || true

  echo "frontend ($name): browser test"
  if timeout 600 npx --no-install vite build --config "$page_config" --logLevel warn </dev/null; then
    LUMO_BROWSER_BUILD="$page" LUMO_TEST_OUTPUT="$results" LUMO_EXPECT_REACT="$react" \
      timeout 600 node browser/run.mjs </dev/null || failures+=("browser test ($name)")
  else
    failures+=("browser test page ($name)")
  fi
}

check_set "$here" vitest.config.ts browser/vite.config.ts browser/.build "$out"

# The oldest Grafana that plugin.json admits: the same sources type-checked and unit-tested
# against its packages (React 18), and the same module.js in a page of them.
oldest=grafana-11.6
lumo_npm_ci "$here/$oldest" "$oldest"
echo "frontend ($oldest): type check"
timeout 600 npx --no-install tsc --noEmit -p "$oldest/tsconfig.json" </dev/null || failures+=("type check ($oldest)")
LUMO_RETAKE_SCREENSHOTS=0 check_set "$here/$oldest" "$oldest/vitest.config.ts" "$oldest/browser.config.ts" "browser/.build-$oldest" "$out/$oldest"

echo "frontend: tests took $(( $(date +%s) - started )) s"
if [ "${#failures[@]}" -gt 0 ]; then
  echo "frontend: FAILED: ${failures[*]}" >&2
  exit 1
fi
