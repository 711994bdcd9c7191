#!/usr/bin/env python3
"""Times a close of the desktop program, from the close to the process's end and to a second start's
window, in two cases: update services that accept and never answer, and a rollout that ignores its
stop file (the close then waits out the rollout's stop window).

Run from the repository root, on a display and session bus of its own, without network:
  scripts/no-network.sh scripts/own-display.sh python3 scripts/measure-close.py build-debug/pelmor-studio-e2e
"""
import json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time

PROGRAM = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-debug/pelmor-studio-e2e")
SECOND_START_AFTER = 3.0  # the rollout case: the second start comes this long after the close

FAKE_UV = r'''#!/usr/bin/env python3
import os, signal, sys, time
if sys.argv[1:2] == ["--version"]:
    print("uv 0.0.0 (fake)"); sys.exit(0)
with open(os.environ["FAKE_UV_PIDS"], "a") as f:
    f.write("%d\n" % os.getpid())
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("Rollout setup complete, starting rollout", flush=True)
deadline = time.time() + 300
while time.time() < deadline:
    time.sleep(0.05)
'''


class Silent:
    """Accepts on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.open = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.open.append(c)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class Program:
    def __init__(self, env, name):
        self.lines = []
        self.cv = threading.Condition()
        self.proc = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(env["HOME"], "..", name + ".stderr"), "w"),
                                     start_new_session=True)
        self.started = time.monotonic()
        self.ended = None
        self.next = 0
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.reap, daemon=True).start()

    def reap(self):
        self.proc.wait()
        self.ended = time.monotonic()

    def read(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cv:
                self.lines.append((time.monotonic(), text))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def send(self, req):
        self.next += 1
        req["id"] = self.next
        self.proc.stdin.write((json.dumps(req) + "\n").encode())
        self.proc.stdin.flush()
        return self.next

    def wait(self, pred, limit):
        until = time.monotonic() + limit
        with self.cv:
            while True:
                for at, text in self.lines:
                    if pred(text):
                        return at
                left = until - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not any(pred(t) for _, t in self.lines):
                    if self.proc.poll() is not None:
                        return None
                    if left <= 0:
                        return None
                self.cv.wait(min(0.05, max(left, 0.001)))

    def window(self, limit=90):
        """When its main window finished a load, or when it handed over and ended (then with the text)."""
        def loaded(text):
            if not text.startswith("AUTOMATION "):
                return False
            j = json.loads(text[11:])
            return j.get("event") == "load" and j.get("phase") == "finished" and j.get("window") == "main"
        until = time.monotonic() + limit
        while time.monotonic() < until:
            at = self.wait(loaded, 0.1)
            if at is not None:
                return at, "own window"
            if self.ended is not None:
                handed = any("already running" in t for _, t in self.lines)
                return self.ended, "handed over to the running window" if handed else "ended without a window"
        return None, "no window in %d s" % limit

    def eval(self, js, limit=30):
        i = self.send({"op": "eval", "window": "main", "js": js})
        at = self.wait(lambda t: t.startswith("AUTOMATION ") and json.loads(t[11:]).get("id") == i, limit)
        if at is None:
            return None
        for _, t in self.lines:
            if t.startswith("AUTOMATION ") and json.loads(t[11:]).get("id") == i:
                return json.loads(t[11:])

    def exit_time(self, limit=120):
        until = time.monotonic() + limit
        while self.ended is None and time.monotonic() < until:
            time.sleep(0.01)
        return self.ended

    def end(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def environment(root, silent, runtime):
    home = os.path.join(root, "home")
    run = os.path.join(root, "run")
    os.makedirs(run, mode=0o700, exist_ok=True)
    settings = os.path.join(home, ".cache/huggingface/lerobot/settings")
    os.makedirs(settings, exist_ok=True)
    with open(os.path.join(settings, "desktop_environment.json"), "w") as f:
        json.dump({"environment": "local", "custom_updater_manifest_url": silent.url("/latest.json")}, f)
    data = os.path.join(root, "data")
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and not k.startswith("TANDRELL_")}
    env.update({
        "HOME": home, "XDG_DATA_HOME": data, "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"), "XDG_RUNTIME_DIR": run,
        "TANDRELL_UPDATER_URL": silent.url("/latest.json"), "TANDRELL_LEROBOT_TAGS_URL": silent.url("/tags"),
        "NO_PROXY": "127.0.0.1,localhost", "PELMOR_DISCOVERY_TARGETS": "127.0.0.1:9",
        "PELMOR_DISCOVERY_LOCAL_IPV4": "192.168.77.10", "NO_AT_BRIDGE": "1", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
    })
    if runtime:
        app = os.path.join(data, "com.pelmorstudio.desktop")
        project = os.path.join(root, "project")
        os.makedirs(os.path.join(project, "modules/lerobot-pelmor/.venv/bin"), exist_ok=True)
        os.makedirs(os.path.join(app, "bin"), exist_ok=True)
        with open(os.path.join(app, "bin/uv"), "w") as f:
            f.write(FAKE_UV)
        os.chmod(os.path.join(app, "bin/uv"), 0o700)
        venv = os.path.join(app, "modules/lerobot-pelmor/.venv/bin")
        os.makedirs(venv, exist_ok=True)
        with open(os.path.join(venv, "python"), "w") as f:
            f.write("#!/bin/sh\necho Python 3.12.0\n")
        os.chmod(os.path.join(venv, "python"), 0o700)
        os.makedirs(os.path.join(app, "setup"), exist_ok=True)
        with open(os.path.join(app, "setup/lerobot_pelmor_installed"), "w") as f:
            f.write("ok")
        env["TANDRELL_PROJECT_ROOT"] = project
        env["FAKE_UV_PIDS"] = os.path.join(root, "fake-uv.pids")
    return env


def case(name, runtime):
    root = tempfile.mkdtemp(prefix="measure-close-")
    silent = Silent()
    env = environment(root, silent, runtime)
    first = Program(env, "first")
    second = None
    try:
        at, how = first.window(60)
        if at is None:
            print(name, ": the first start showed no window", how)
            return
        deadline = time.monotonic() + 20
        while not silent.open and time.monotonic() < deadline:
            time.sleep(0.05)
        if runtime:
            r = first.eval('return await window.__PELMOR_IPC__.invoke("start_remote_rollout", {config: {'
                           'nickname: "arm", remote_ip: "127.0.0.1", model_path: "owner/policy", task: "pick", '
                           'duration: 3600}});')
            if not r or "ok" not in r:
                print(name, ": the rollout did not start:", r)
                return
            pids = env["FAKE_UV_PIDS"]
            while not os.path.exists(pids) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(1.0)
        closed = time.monotonic()
        first.send({"op": "close", "window": "main"})
        if runtime:
            time.sleep(SECOND_START_AFTER)
        second = Program(env, "second")
        shown, how = second.window(90)
        if runtime and first.proc.poll() is None:
            i = first.send({"op": "dialogs"})
            first.wait(lambda t: t.startswith("AUTOMATION ") and json.loads(t[11:]).get("id") == i, 10)
            for _, t in first.lines:
                if t.startswith("AUTOMATION ") and json.loads(t[11:]).get("id") == i:
                    print("  the closing window says:", json.loads(t[11:]).get("ok"))
        ended = first.exit_time(120)
        end_text = "%.2f s" % (ended - closed) if ended else "over 120 s"
        shown_text = ("%.2f s after the close (%.2f s after its start), %s" % (shown - closed, shown - second.started, how)
                      if shown else how)
        print("%s: the closed program ended %s; the second start: %s" % (name, end_text, shown_text))
        for label, p in (("first", first), ("second", second)):
            path = os.path.join(root, label + ".stderr")
            bad = [l.strip() for l in open(path, errors="replace") if "Single-instance" in l]
            if bad:
                print("  %s: %s" % (label, bad[-1]))
    finally:
        first.end()
        if second:
            second.end()
        if runtime and os.path.exists(env["FAKE_UV_PIDS"]):
            for line in open(env["FAKE_UV_PIDS"]):
                try:
                    os.kill(int(line), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        shutil.rmtree(root, ignore_errors=True)


case("hung services", False)
case("rollout finishing", True)
