#!/usr/bin/env bash
# Maintainer's check that the README's two commands set up a really fresh Debian 12 on their own:
# makes a minimal bookworm root in <folder> (debootstrap from Debian's registry), copies in this
# machine's apt and npm settings so both reach their registries, clones the checkout's committed
# HEAD into it and runs there, as root in a chroot, `bash scripts/run.sh --version` and then
# `bash scripts/test.sh`. Prints each stage's time and the first failure. As long as the test command.
#
#   check-fresh-debian.sh [--cpus LIST] [--reuse] [--mirror URL] <folder>
#     --cpus LIST  the test command runs under taskset -c LIST (for example 0,1: a two-core machine)
#     --reuse      keep a root this script made in <folder> before (no new debootstrap; a new clone)
#     --mirror URL the Debian archive to bootstrap from (default http://deb.debian.org/debian)
set -euo pipefail
# All in one block: bash reads it whole before running it, so editing this file meanwhile is safe.
{
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
CPUS="" REUSE=0 MIRROR=http://deb.debian.org/debian ROOT=""
USAGE="usage: check-fresh-debian.sh [--cpus LIST] [--reuse] [--mirror URL] <folder>"
# value <option> <argument...>: the option's value, or the usage and exit status 2 when it has none.
value() {
  if [ $# -lt 2 ] || [ -z "$2" ] || [ "${2#-}" != "$2" ]; then
    printf 'check-fresh-debian.sh: %s needs a value\n%s\n' "$1" "$USAGE" >&2
    exit 2
  fi
  printf '%s' "$2"
}
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
    --cpus) CPUS=$(value "$@") || exit 2; shift 2 ;;
    --reuse) REUSE=1; shift ;;
    --mirror) MIRROR=$(value "$@") || exit 2; shift 2 ;;
    -*) echo "check-fresh-debian.sh: unknown option '$1'" >&2; exit 2 ;;
    *) [ -z "$ROOT" ] || { echo "check-fresh-debian.sh: one folder only" >&2; exit 2; }; ROOT=$1; shift ;;
  esac
done
if [ -z "$ROOT" ]; then
  echo "$USAGE" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-debian.sh: needs root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
# Where the folder would be, links resolved, before anything is made: a refused one leaves nothing behind.
ROOT=$(realpath -m -- "$ROOT")
case $ROOT/ in
  "$(realpath -- "$SOURCE")"/*) echo "check-fresh-debian.sh: the folder must be outside the checkout" >&2; exit 2 ;;
esac
mkdir -p "$ROOT"
MARK="$ROOT/.pelmor-fresh-root"
if [ -n "$(ls -A "$ROOT")" ] && ! { [ "$REUSE" = 1 ] && [ -f "$MARK" ]; }; then
  echo "check-fresh-debian.sh: $ROOT is not empty (--reuse keeps a root this script made)" >&2
  exit 2
fi
BRANCH=$(git -C "$SOURCE" symbolic-ref --short -q HEAD || true)
COMMIT=$(git -C "$SOURCE" rev-parse HEAD)
[ -z "$(git -C "$SOURCE" status --porcelain)" ] ||
  echo "check-fresh-debian: the checkout has changes not committed; the clone holds $COMMIT only" >&2

CLONE=/root/pelmor-studio
LOGS="$ROOT/root/check-logs"
say() { echo "check-fresh-debian: $*" >&2; }

# Everything mounted under the root (proc, sys, dev, and what the tests mounted below them, such as
# network namespaces), deepest first; and whatever still runs inside it, which would hold them.
unmount_all() {
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" != "$ROOT" ] || kill -KILL "${pid#/proc/}" 2>/dev/null || true
  done
  awk -v root="$ROOT" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
}
trap unmount_all EXIT

FAILED=""
# stage <name> <command...>: runs and times one stage, its output also in the root's /root/check-logs.
stage() {
  local name=$1 started=$SECONDS status=0
  shift
  [ -z "$FAILED" ] || return 0
  mkdir -p "$LOGS"
  say "stage $name: started $(date -u +%H:%M:%S)"
  "$@" 2>&1 | tee "$LOGS/$name.log" || status=${PIPESTATUS[0]}
  say "stage $name: $((SECONDS - started)) s, $([ "$status" -eq 0 ] && echo passed || echo "failed with status $status")"
  [ "$status" -eq 0 ] || FAILED=$name
}

bootstrap() {
  if [ -f "$MARK" ]; then
    echo "keeping the root made before in $ROOT"
    return
  fi
  command -v debootstrap >/dev/null 2>&1 || apt-get install -y -qq debootstrap
  debootstrap --variant=minbase bookworm "$ROOT" "$MIRROR"
  touch "$MARK"
}

# The host's package-client settings: apt's sources, settings and keys, npm's settings.
copy_settings() {
  local d f
  for d in sources.list sources.list.d apt.conf.d preferences.d auth.conf.d keyrings trusted.gpg trusted.gpg.d; do
    # debootstrap's own sources.list goes too when the host names its sources elsewhere.
    rm -rf "${ROOT:?}/etc/apt/$d"
    [ ! -e "/etc/apt/$d" ] || cp -a "/etc/apt/$d" "$ROOT/etc/apt/$d"
  done
  # Keys the sources name from elsewhere.
  for f in $(grep -rhoE '(Signed-By:|signed-by=)[[:space:]]*/[^] ]+' /etc/apt/sources.list* 2>/dev/null |
    sed -E 's/^(Signed-By:|signed-by=)[[:space:]]*//'); do
    [ -e "$ROOT$f" ] || { mkdir -p "$ROOT$(dirname "$f")" && cp -a "$f" "$ROOT$f"; }
  done
  # Certificate authorities of this machine's own (a proxy's), which Debian's ca-certificates adds
  # to the bundle that npm and git use.
  if [ -d /usr/local/share/ca-certificates ]; then
    mkdir -p "$ROOT/usr/local/share/ca-certificates"
    cp -a /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/"
    [ ! -x "$ROOT/usr/sbin/update-ca-certificates" ] || chroot "$ROOT" update-ca-certificates >/dev/null
  fi
  [ ! -f /etc/npmrc ] || cp -a /etc/npmrc "$ROOT/etc/npmrc"
  [ ! -f "$HOME/.npmrc" ] || cp -a "$HOME/.npmrc" "$ROOT/root/.npmrc"
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
  cp -L /etc/hosts "$ROOT/etc/hosts"
}

mount_system() {
  mountpoint -q "$ROOT/proc" || mount -t proc proc "$ROOT/proc"
  mountpoint -q "$ROOT/sys" || { mount --rbind /sys "$ROOT/sys" && mount --make-rslave "$ROOT/sys"; }
  mountpoint -q "$ROOT/dev" || { mount --rbind /dev "$ROOT/dev" && mount --make-rslave "$ROOT/dev"; }
}

clone() {
  rm -rf "${ROOT:?}$CLONE"
  git clone -q --no-hardlinks ${BRANCH:+--branch "$BRANCH"} "$SOURCE" "$ROOT$CLONE"
  git -C "$ROOT$CLONE" checkout -q "$COMMIT"
  git -C "$ROOT$CLONE" log -1 --format='cloned %h %s'
}

# in_root <command...>: a login-like root shell in the clone, with a clean environment but npm's
# settings and any proxy of this one.
in_root() {
  local vars=(HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local v
  while IFS= read -r v; do vars+=("$v"); done < <(env | grep -iE '^(npm_config_[a-z_]*|https?_proxy|no_proxy)=' || true)
  chroot "$ROOT" /usr/bin/env -i "${vars[@]}" bash -c 'cd "$0" && exec "$@"' "$CLONE" "$@"
}

run_command() { in_root bash scripts/run.sh --version; }
test_command() { in_root ${CPUS:+taskset -c "$CPUS"} bash scripts/test.sh; }

START=$SECONDS
stage bootstrap bootstrap
stage settings copy_settings
stage mounts mount_system
stage clone clone
stage run run_command
stage test test_command
if [ -n "$FAILED" ]; then
  say "first failure: stage $FAILED, its output in $LOGS/$FAILED.log; its end:"
  tail -n 40 "$LOGS/$FAILED.log" >&2
  exit 1
fi
say "all stages passed in $((SECONDS - START)) s"
exit
}
