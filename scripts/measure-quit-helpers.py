#!/usr/bin/env python3
"""How long a quit takes while a helper tool hangs, and what it leaves.

Usage: bash scripts/no-network.sh python3 scripts/measure-quit-helpers.py [PELMOR_DISPATCH] [ROUNDS]

For each helper (each a fake that hangs deaf to SIGTERM, with two children deaf to it, one in a
session of its own; a calibration's uv is one too; the update service is a server on 127.0.0.1 that
accepts and never answers) and each way of quitting (SIGTERM, the end of input), starts
pelmor-dispatch in a fresh home, calls the command that runs the helper, waits for the helper to
start, quits, and prints the time from the quit to the program's exit and how many processes of its
tree are left 2 s later. QUIT_HELPERS_ONLY="calibration,update service" measures only those.
Then, with the battery reader hung, how long a synchronous call behind get_battery_data waits.
Everything stays on 127.0.0.1 (run it under scripts/no-network.sh).
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HELPERS = [
    # name, kiosk, fake (under the home's root; app_data/ is the app's data folder), command, args
    ("untorque", True, "app_data/bin/uv", "untorque_kiosk_robot_arms", {"nickname": "tandrell"}),
    ("battery reader", True, "project/modules/lerobot-pelmor/.venv/bin/tandrell-battery", "get_battery_data", {}),
    ("pgrep", True, "bin/pgrep", "is_kiosk_host_active", {"nickname": "tandrell"}),
    ("Wi-Fi scan", False, "bin/nmcli", "scan_wifi_networks", {}),
    ("access point switch", False, "bin/sudo", "set_access_point", {"ssid": "Robot AP", "password": "pw 12345"}),
    ("chpasswd", False, "bin/sudo", "set_pi_password", {"password": "long enough 1"}),
    ("git query", False, "bin/git", "check_lerobot_update", {}),
    ("calibration", False, "app_data/bin/uv", "desktop_auto_calibrate_teleoperator",
     {"config": {"nickname": "arm", "teleop_type": "bi_tandrell_leader", "left_arm_port": "/dev/ttyACM0",
                 "right_arm_port": "/dev/ttyACM1"}}),
    # No fake: the update service accepts and never answers (Silent below).
    ("update service", False, None, "check_lerobot_update", {}),
]
MARK = "PELMOR_HELPER_QUIT_MARK"
HANG = """#!/bin/sh
[ "$1" = --version ] && { echo 'uv 0.0.0 (fake)'; exit 0; }
trap '' TERM
sleep 600 &
setsid sleep 600 &
echo $$ >> '%s'
while :; do wait; done
"""


def marked(mark):
    left = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"{MARK}={mark}".encode() in f.read().split(b"\0"):
                    left.append(int(pid))
        except (OSError, IndexError):
            pass
    return left


def session(root, kiosk):
    data = os.path.join(root, "home", ".local", "share")
    app_data = os.path.join(data, "com.pelmorstudio.desktop")
    for d in ("bin", "connection", "run", "project/modules/lerobot-pelmor/.venv/bin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "run"), 0o700)
    os.makedirs(os.path.join(app_data, "modules", "lerobot-pelmor"), exist_ok=True)
    os.makedirs(os.path.join(app_data, "bin"), exist_ok=True)
    with open(os.path.join(root, "connection", "set_access_point.py"), "w") as f:
        f.write("echo never\n")
    env = dict(os.environ)
    env.update({
        "HOME": os.path.join(root, "home"), "XDG_DATA_HOME": data, "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "TANDRELL_PROJECT_ROOT": os.path.join(root, "project"),
        "TANDRELL_CONNECTION_SCRIPT_DIR": os.path.join(root, "connection"),
        "TANDRELL_LEROBOT_TAGS_URL": "http://127.0.0.1:9/tags", "TANDRELL_UPDATER_URL": "http://127.0.0.1:9/l.json",
        "PELMOR_DATASET_SYNC_API_BASE_URL": "http://127.0.0.1:9", "PELMOR_DISCOVERY_TARGETS": "127.0.0.1:9",
        "PELMOR_KIOSK_DISCOVERY_ADDRESS": "127.0.0.1", "PELMOR_KIOSK_DISCOVERY_PORT": "0",
        "PATH": os.path.join(root, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "TANDRELL_APP_MODE": "kiosk" if kiosk else "desktop", MARK: root,
    })
    return env, app_data


def write_fake(root, app_data, where, noted):
    path = os.path.join(app_data, where[9:]) if where.startswith("app_data/") else os.path.join(root, where)
    with open(path, "w") as f:
        f.write(HANG % noted)
    os.chmod(path, 0o700)


class Silent:
    """A service on 127.0.0.1 that accepts every connection and never answers a byte."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0)
        self.held = []

    def url(self, path):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}{path}"

    def accepted(self):
        try:
            while True:
                self.held.append(self.sock.accept()[0])
        except OSError:
            pass
        return len(self.held)

    def close(self):
        for c in self.held:
            c.close()
        self.sock.close()


def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False


def quit_once(program, helper, how):
    name, kiosk, fake, command, args = helper
    with tempfile.TemporaryDirectory(prefix="quit-helpers-") as root:
        env, app_data = session(root, kiosk)
        noted = os.path.join(root, "started")
        silent = Silent()
        if fake:
            write_fake(root, app_data, fake, noted)
        else:
            env.update({"TANDRELL_LEROBOT_TAGS_URL": silent.url("/tags"),
                        "TANDRELL_UPDATER_URL": silent.url("/latest.json"), "NO_PROXY": "127.0.0.1,localhost"})
        started = (lambda: os.path.exists(noted)) if fake else (lambda: silent.accepted() > 0)
        p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=env)
        p.stdin.write((json.dumps({"id": 1, "cmd": command, "args": args, "async": True}) + "\n").encode())
        p.stdin.flush()
        if not wait_for(started, 30):
            p.kill()
            p.wait()
            silent.close()
            return None, None
        asked = time.monotonic()
        if how == "SIGTERM":
            p.send_signal(signal.SIGTERM)
        else:
            p.stdin.close()
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        took = time.monotonic() - asked
        wait_for(lambda: not marked(root), 2)
        left = marked(root)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        silent.close()
        return took, len(left)


def sync_lane_wait(program):
    """With the battery reader hung, how long get_app_mode (synchronous) waits behind get_battery_data."""
    with tempfile.TemporaryDirectory(prefix="quit-helpers-") as root:
        env, app_data = session(root, True)
        noted = os.path.join(root, "started")
        write_fake(root, app_data, HELPERS[1][2], noted)
        p = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=env)
        p.stdin.write(b'{"id":1,"cmd":"get_battery_data","args":{},"async":true}\n')
        p.stdin.flush()
        wait_for(lambda: os.path.exists(noted), 30)
        asked = time.monotonic()
        p.stdin.write(b'{"id":2,"cmd":"get_app_mode","args":{},"async":true}\n')
        p.stdin.flush()
        took = None
        for line in p.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("id") == 2:
                took = time.monotonic() - asked
                break
        p.send_signal(signal.SIGKILL)
        p.wait()
        return took


def main():
    only = os.environ.get("QUIT_HELPERS_ONLY")  # a comma-separated list of helper names, else all
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build-debug",
                                                                  "pelmor-dispatch")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    print(f"{'helper':22} {'quit':14} {'exit after (s)':>16} {'left':>5}")
    for helper in HELPERS:
        if only and helper[0] not in only.split(","):
            continue
        for how in ("SIGTERM", "end of input"):
            for _ in range(rounds):
                took, left = quit_once(program, helper, how)
                shown = "never started" if took is None else f"{took:16.2f} {left:5d}"
                print(f"{helper[0]:22} {how:14} {shown}", flush=True)
    for _ in range(rounds if not only else 0):
        took = sync_lane_wait(program)
        print(f"synchronous call behind a hung battery read: {'no answer' if took is None else f'{took:.2f} s'}",
              flush=True)


if __name__ == "__main__":
    main()
