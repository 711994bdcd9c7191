#!/usr/bin/env bash
# Installs the Debian packages and npm packages the build and the tests need.
# Safe to run again: apt-get and npm skip what is already there.
#   --system  only the Debian packages;  --npm  only the front end's npm packages
set -euo pipefail
cd "$(dirname "$0")/.."
WHAT=${1:-}
case $WHAT in
  "" | --system | --npm) ;;
  *) echo "install-deps.sh: unknown option '$WHAT' (--system, --npm, or none for both)" >&2; exit 2 ;;
esac

PKGS=(
  build-essential cmake ninja-build pkg-config git lld ca-certificates
  nlohmann-json3-dev libfmt-dev libsqlite3-dev libsqlitecpp-dev sqlite3
  libasio-dev libcurl4-openssl-dev libssl-dev libarchive-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus-x11 webkit2gtk-driver
  chromium chromium-driver clang libclang-rt-14-dev clang-19 libclang-rt-19-dev clang-format clang-tidy-19 clang-tools-19
  python3 iproute2 util-linux procps libarchive-tools unzip matchbox-window-manager xdotool
  desktop-file-utils lintian appstream libbz2-dev
)
# Node.js and npm may come from outside Debian (the machine image ships them); use Debian's only when
# absent. Debian's Node is too old for the front end: its npm fetches a newer one (scripts/node-env.sh).
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
missing=()
[ "$WHAT" = --npm ] && PKGS=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps.sh: installing ${#missing[@]} missing Debian packages needs root, and this machine has no sudo: run it as root, or install sudo as root and add your user to the sudo group" >&2
      exit 1
    fi
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$WHAT" != --system ] && [ -f frontend/package.json ]; then
  source scripts/node-env.sh
  if ! machine_node_fits && ! pinned_node_present; then install_pinned_node; fi
  use_frontend_node
  if [ -f frontend/package-lock.json ]; then
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
  else
    (cd frontend && npm install --no-audit --no-fund --loglevel=error)
  fi
fi
