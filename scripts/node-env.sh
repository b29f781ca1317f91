# Sourced by every script that runs node, npm or npx. The frontend build needs Node.js 20.19 or
# newer and Debian 12 ships 18, so scripts/setup installs a pinned one into /opt/lumo-node when
# the machine's own is missing or older; this puts that folder first on PATH, also before setup
# has filled it, so a script may source this before it runs setup.
lumo_node_dir=${LUMO_NODE_DIR:-/opt/lumo-node}
case ":$PATH:" in
  *":$lumo_node_dir/bin:"*) ;;
  *) PATH="$lumo_node_dir/bin:$PATH" ;;
esac
export PATH

# True when the node on PATH is 20.19 or newer.
lumo_node_ok() {
  local v major minor
  v=$(node -p 'process.versions.node' 2>/dev/null) || return 1
  major=${v%%.*}
  minor=$(echo "$v" | cut -d. -f2)
  [ "$major" -gt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -ge 19 ]; }
}

# Installs the npm packages of the folder $1 from its package-lock.json, unless the tree there
# already comes from this exact lock file. $2 names the set in what it prints.
lumo_npm_ci() {
  local dir=$1 name=${2:-$1} stamp want start
  stamp="$dir/node_modules/.lumo-lock.sha256"
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    return 0
  fi
  echo "frontend: installing npm packages ($name) from package-lock.json"
  start=$(date +%s)
  (cd "$dir" && timeout 1200 npm ci --no-audit --no-fund --loglevel=error </dev/null)
  echo "$want" > "$stamp"
  echo "frontend: npm ci ($name) took $(( $(date +%s) - start )) s"
}
