#pragma once
// The fake uv's shell script: it builds a fake virtual environment whose interpreter and post-install
// program answer as the real ones do. Written as a file by the setup tests, and compiled into a real
// program for the packaging tests, which accept only an executable for the target as the bundled uv.
namespace pelmor::test {

inline constexpr const char* FAKE_UV_SCRIPT = R"SH(#!/bin/sh
[ -n "$FAKE_UV_LOG" ] && echo "$*" >> "$FAKE_UV_LOG"
tree() {
  [ "$FAKE_TREE_AT" = "$1" ] || return 0
  sleep 300 & a=$!
  setsid sleep 300 & b=$!
  printf '%s\n%s\n%s\n' $$ $a $b > "$FAKE_HOLD_DIR/$1.tree.part"
  mv "$FAKE_HOLD_DIR/$1.tree.part" "$FAKE_HOLD_DIR/$1.tree"
  exec sleep 300
}
hold() { tree "$1"; if [ "$FAKE_HOLD_AT" = "$1" ]; then echo $$ > "$FAKE_HOLD_DIR/$1.pid"; exec sleep 30; fi; }
here=$(pwd -P)
case "$1" in
  --version) echo "uv 0.0.0-fake"; exit 0 ;;
  venv)
    mkdir -p .venv/bin
    hold venv
    cat > .venv/bin/python <<'PY'
#!/bin/sh
case "$1" in
  --version) echo "Python 3.12.0"; exit 0 ;;
  -c) [ -f "$(dirname "$0")/transformers" ] && exit 0
      echo "ModuleNotFoundError: No module named 'transformers'" >&2; exit 1 ;;
esac
[ -f "$1" ] && exec /bin/sh "$@"
exit 0
PY
    chmod +x .venv/bin/python
    printf 'home = /usr/bin\nversion_info = 3.12.0\nprompt = %s\n' "$here" > .venv/pyvenv.cfg
    echo "Using CPython 3.12.0"
    echo "Creating virtual environment at: .venv"
    exit 0 ;;
  pip)
    echo "Resolved 12 packages"
    mkdir -p .venv/lib/python3.12/site-packages
    printf '#!%s/.venv/bin/python\n' "$here" > .venv/bin/tandrell-setup
    cat >> .venv/bin/tandrell-setup <<'SETUP'
if [ "$FAKE_TREE_AT" = setup ]; then
  sleep 300 & a=$!
  setsid sleep 300 & b=$!
  printf '%s\n%s\n%s\n' $$ $a $b > "$FAKE_HOLD_DIR/setup.tree.part"
  mv "$FAKE_HOLD_DIR/setup.tree.part" "$FAKE_HOLD_DIR/setup.tree"
  exec sleep 300
fi
[ "$FAKE_HOLD_AT" = setup ] && { echo $$ > "$FAKE_HOLD_DIR/setup.pid"; exec sleep 30; }
[ -n "$FAKE_SETUP_SAYS" ] && printf '%s\n' "$FAKE_SETUP_SAYS" >&2
echo "tandrell-setup $1 finished"
exit ${FAKE_SETUP_EXIT:-0}
SETUP
    chmod +x .venv/bin/tandrell-setup
    hold pip
    echo "$here" > .venv/lib/python3.12/site-packages/_lerobot_pelmor.pth
    echo "Installed 12 packages   "
    case "$*" in *reinstall-package*) touch .venv/bin/transformers ;; esac
    if [ -n "$FAKE_PIP_EXIT" ]; then echo "error: build failed" >&2; exit "$FAKE_PIP_EXIT"; fi
    exit 0 ;;
esac
exit 0
)SH";

}  // namespace pelmor::test
