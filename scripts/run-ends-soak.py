#!/usr/bin/env python3
"""Runs on robot after robot through pelmor-dispatch, printing the program's open descriptors and
resident memory every 100 runs: what a session keeps of the runs that have ended must not grow
with the robots it has driven.

Each run is a teleoperation on a nickname of its own, through a fake uv that says it is ready and
ends by itself; the next run starts once the end is kept. Everything lives in a fresh temporary
home; the program's service addresses point at 127.0.0.1 and nothing is sent anywhere else.

usage: scripts/no-network.sh scripts/run-ends-soak.py <pelmor-dispatch> [runs] [--one-robot]
With --one-robot every run is on the same nickname: what grows then grows with the runs themselves
(the command log's rows), not with the robots.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

FAKE_UV = r"""#!/usr/bin/env python3
import sys
if sys.argv[1:2] == ["--version"]:
    print("uv 0.0.0 (fake)"); sys.exit(0)
print("Teleop loop time: 12.3ms", flush=True)
print("after ready", flush=True)
sys.exit(0)
"""


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def memory_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def row(runs, pid, commands):
    # Resident memory in all, then its anonymous part (the heap) and its file-backed part (the
    # program's own pages, the database's shared memory file).
    return (f"{runs:>6} {descriptors(pid):>12} {memory_mib(pid, 'VmRSS'):>8.1f} {memory_mib(pid, 'RssAnon'):>8.1f} "
            f"{memory_mib(pid, 'RssFile') + memory_mib(pid, 'RssShmem'):>8.1f} {commands:>9}")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    one_robot = "--one-robot" in sys.argv[3:]
    with tempfile.TemporaryDirectory(prefix="pelmor-soak-") as root:
        home = os.path.join(root, "home")
        data = os.path.join(home, ".local", "share")
        app = os.path.join(data, "com.pelmorstudio.desktop")
        project = os.path.join(root, "project")
        run_dir = os.path.join(root, "run")
        os.makedirs(os.path.join(project, "modules", "lerobot-pelmor", ".venv", "bin"))
        os.makedirs(os.path.join(app, "bin"))
        os.makedirs(run_dir, mode=0o700)
        uv = os.path.join(app, "bin", "uv")
        with open(uv, "w") as f:
            f.write(FAKE_UV)
        os.chmod(uv, 0o700)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=run_dir,
                   TANDRELL_PROJECT_ROOT=project, PELMOR_EXIT_WATCH_DELAY_S="0",
                   PELMOR_DISCOVERY_TARGETS="127.0.0.1:9",
                   PELMOR_DATASET_SYNC_API_BASE_URL="http://127.0.0.1:9")
        p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        ids = iter(range(1, 1 << 30))

        def call(cmd, args):
            n = next(ids)
            p.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args}) + "\n")
            p.stdin.flush()
            for line in p.stdout:
                msg = json.loads(line) if line.startswith("{") else {}
                if msg.get("id") == n:
                    return msg
            raise SystemExit("pelmor-dispatch ended")

        call("get_app_mode", {})
        database = os.path.join(app, "pelmor-studio.db")

        def command_log_rows():
            out = subprocess.run(["sqlite3", "-readonly", database, "SELECT count(*) FROM command_log"],
                                 capture_output=True, text=True)
            return out.stdout.strip() or "?"

        print(f"{'runs':>6} {'descriptors':>12} {'rss_mib':>8} {'anon_mib':>8} {'file_mib':>8} {'log_rows':>9}")
        print(row(0, p.pid, command_log_rows()), flush=True)
        started = time.monotonic()
        for i in range(1, runs + 1):
            nick = "soak" if one_robot else f"soak-{i:05}"
            config = {"nickname": nick, "remote_ip": "127.0.0.1", "left_arm_port": "/dev/ttyA",
                      "right_arm_port": "/dev/ttyB", "keyboard": "keyboard", "fps": 30}
            answer = call("start_remote_teleop", {"config": config})
            if "ok" not in answer:
                raise SystemExit(f"run {i}: {answer}")
            deadline = time.monotonic() + 30
            while call("get_run_end", {"kind": "teleop", "nickname": nick}).get("ok") is None:
                if time.monotonic() > deadline:
                    raise SystemExit(f"run {i}: no end kept")
                time.sleep(0.005)
            if i % 100 == 0:
                print(row(i, p.pid, command_log_rows()), flush=True)
        print(f"{runs} runs in {time.monotonic() - started:.1f} s")
        p.stdin.close()
        p.wait(timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
