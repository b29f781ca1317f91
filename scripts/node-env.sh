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
