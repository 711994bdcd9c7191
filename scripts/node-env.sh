# shellcheck shell=bash
# Sourced by the scripts that run npm: which Node.js the front end's steps use.
# The machine's Node when it is recent enough for the locked front-end packages; otherwise a pinned
# Node 22 LTS from the npm registry (the package node-linux-<cpu>) in .tools/node, ignored by git and
# put first on PATH only where the front end's steps run. Debian 12's own Node is too old.

# The pinned build, with the registry's integrity for each architecture.
NODE_PINNED_VERSION=22.24.0
declare -A NODE_PINNED_INTEGRITY=(
  [x64]=sha512-vZYPlB3Ivt4JXaj4/JyQy3FOgL8BrEwEoNMhjDA5NgzfkuuoYq3alI41jqdAMjOXbTp1Uc4mLtkU4YJFeVkKIw==
  [arm64]=sha512-+QnrFxw9BR1/ucZqYz0vDhgTJ3twG6NC0w3zzOVRdeJvSGgE09t+FWRzTz2IRL2eNUkYx22WFoA28DKqe9mLHg==
)
NODE_TOOLS_DIR="$PWD/.tools/node"

# The lowest Node the front end takes, from the "engines" of frontend/package.json (">=20.19").
node_needed() {
  sed -n 's/.*"node": *">=\([0-9][0-9.]*\)".*/\1/p' frontend/package.json | head -n 1
}

# version_at_least <version> <minimum>: both as 20.19 or v20.19.1.
version_at_least() {
  local have=${1#v} want=${2#v}
  local h1 h2 w1 w2
  IFS=. read -r h1 h2 _ <<<"$have"
  IFS=. read -r w1 w2 _ <<<"$want"
  h2=${h2:-0} w2=${w2:-0}
  [ "$h1" -gt "$w1" ] || { [ "$h1" -eq "$w1" ] && [ "$h2" -ge "$w2" ]; }
}

# The machine's own Node, if it is there and recent enough for the front end.
machine_node_fits() {
  local v
  v=$(node --version 2>/dev/null) || return 1
  version_at_least "$v" "$(node_needed)"
}

pinned_node_present() {
  [ "$("$NODE_TOOLS_DIR/bin/node" --version 2>/dev/null)" = "v$NODE_PINNED_VERSION" ]
}

# The registry's name for this machine's architecture; empty for one it carries no Node for.
node_cpu() {
  case $(dpkg --print-architecture 2>/dev/null || uname -m) in
    amd64 | x86_64) echo x64 ;;
    arm64 | aarch64) echo arm64 ;;
  esac
}

# Fetches the pinned Node with npm (any version: Debian's npm 9 does) and checks it against the pin.
install_pinned_node() {
  local cpu work tarball integrity
  cpu=$(node_cpu)
  if [ -z "$cpu" ]; then
    echo "Node.js $(node --version 2>/dev/null || echo 'not found') is too old and the npm registry has no Node.js for $(dpkg --print-architecture 2>/dev/null || uname -m) (amd64 and arm64 only): install Node.js >=$(node_needed) yourself" >&2
    return 1
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is needed to fetch Node.js v$NODE_PINNED_VERSION: run scripts/install-deps.sh without --npm" >&2
    return 1
  fi
  work=$(mktemp -d)
  (cd "$work" && npm pack --loglevel=error "node-linux-$cpu@$NODE_PINNED_VERSION" >/dev/null)
  tarball="$work/node-linux-$cpu-$NODE_PINNED_VERSION.tgz"
  # npm runs on a Node of its own (Debian's 18 when nothing else is there), which can hash.
  integrity=$(node -e 'const data = require("fs").readFileSync(process.argv[1]);
    process.stdout.write("sha512-" + require("crypto").createHash("sha512").update(data).digest("base64"));' "$tarball")
  if [ "$integrity" != "${NODE_PINNED_INTEGRITY[$cpu]}" ]; then
    echo "node-linux-$cpu@$NODE_PINNED_VERSION from the registry does not match its pinned integrity" >&2
    rm -rf "$work"
    return 1
  fi
  rm -rf "$NODE_TOOLS_DIR"
  mkdir -p "$NODE_TOOLS_DIR"
  tar -xzf "$tarball" -C "$NODE_TOOLS_DIR" --strip-components=1
  rm -rf "$work"
  echo "Node.js v$NODE_PINNED_VERSION installed in .tools/node (the machine's is $(node --version 2>/dev/null || echo 'not there'))"
}

# Puts the Node the front end uses first on PATH, or says in one line why there is none; call it
# before any front-end step.
use_frontend_node() {
  if ! machine_node_fits && pinned_node_present; then
    PATH="$NODE_TOOLS_DIR/bin:$PATH"
    export PATH
  fi
  if ! machine_node_fits; then
    echo "Node.js $(node --version 2>/dev/null || echo 'not found') is not what the front end needs (>=$(node_needed)): run scripts/install-deps.sh" >&2
    return 1
  fi
}
