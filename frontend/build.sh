#!/usr/bin/env bash
# Builds the plugin's Grafana frontend into the plugin folder dist/ at the repository root (or
# $LUMO_PLUGIN_DIR): module.js (an AMD module exporting `plugin`), its source map module.js.map,
# and img/ (the logo and the catalog screenshots of frontend/img/). It leaves everything else in
# that folder (plugin.json, the backend executable) alone.
#
# Installs the pinned npm packages first when node_modules is missing or older than the lock
# file. Needs Node.js >= 20.19 and npm; runs without a terminal.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../scripts/node-env.sh"
cd "$here"

node_version="$(node -p 'process.versions.node' 2>/dev/null || echo 0)"
node_major="${node_version%%.*}"
node_minor="$(echo "$node_version" | cut -d. -f2)"
if [ "$node_major" -lt 20 ] || { [ "$node_major" -eq 20 ] && [ "$node_minor" -lt 19 ]; }; then
  echo "frontend: Node.js >= 20.19 is required (found ${node_version})" >&2
  exit 1
fi

lumo_npm_ci "$here" "main set"

echo "frontend: type check"
timeout 600 npx --no-install tsc --noEmit -p tsconfig.json
echo "frontend: building module.js"
timeout 600 npx --no-install vite build --config vite.config.ts --logLevel warn
out="${LUMO_PLUGIN_DIR:-$here/../dist}"
test -s "$out/module.js" && test -s "$out/img/logo.svg"
# The map ships to every user: it names our sources by their place in frontend/ only.
node -e '
  const fs = require("fs");
  const [file, root] = process.argv.slice(1);
  const text = fs.readFileSync(file, "utf8");
  const map = JSON.parse(text);
  const outside = map.sources.filter((s) => s.startsWith("/") || s.split("/").includes(".."));
  if (outside.length || text.includes(root) || map.sources.length !== map.sourcesContent?.length) {
    console.error(`frontend: ${file} must name sources inside frontend/ and carry them: ${outside.join(", ")}`);
    process.exit(1);
  }
' "$out/module.js.map" "$(cd "$here/.." && pwd)"
echo "frontend: wrote $(cd "$out" && pwd)/module.js, module.js.map and img/"
