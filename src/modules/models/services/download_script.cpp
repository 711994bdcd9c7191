// The download script the runtime's Python runs: lists the repository with sizes, downloads it into
// the target folder and, once a second, prints the bytes present on disk as one JSON line.
#include "modules/models/services/model_download.hpp"

namespace pelmor::models {

// Takes the repository id and the target folder as its two arguments. A failed listing is
// reported, but the download still runs, with total and progress at 0. A finished file counts in
// full; otherwise the larger of its size on disk and the largest .incomplete file in its cache
// folder counts, capped at the expected size. With files of 100 and 300 bytes, the first done and
// the second at 150, that is 250 of 400, progress 62. After 30 seconds without growth the status
// is "stalled". The raw literal passes "\n" to Python unchanged.
const std::string_view MODEL_DOWNLOAD_SCRIPT = R"PY(
import json
import os
import sys
import threading
import time

from huggingface_hub import HfApi, snapshot_download

STALL_THRESHOLD_SECONDS = 30
HEARTBEAT_SECONDS = 1.0

repo_id = sys.argv[1]
target_dir = os.path.realpath(os.path.abspath(sys.argv[2]))
download_cache_root = os.path.join(target_dir, ".cache", "huggingface", "download")
monitor_state = {"done": threading.Event()}


def emit(payload):
    sys.stdout.write(json.dumps(payload) + "\n")
    sys.stdout.flush()


def list_repo_files():
    entries = []
    try:
        for entry in HfApi().list_repo_tree(repo_id=repo_id, repo_type="model", recursive=True, expand=True):
            path = getattr(entry, "path", None)
            size = getattr(entry, "size", None)
            if not path or isinstance(size, bool) or not isinstance(size, int) or size < 0:
                continue
            entries.append((path, size))
    except Exception as error:
        emit({"event": "metadata_error", "message": str(error)})
    return entries


def get_file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def get_incomplete_size(repo_path):
    folder = os.path.join(download_cache_root, *repo_path.split("/")[:-1])
    if not os.path.isdir(folder):
        return 0
    largest = 0
    try:
        with os.scandir(folder) as items:
            for item in items:
                if item.name.endswith(".incomplete") and item.is_file():
                    largest = max(largest, item.stat().st_size)
    except OSError:
        pass
    return largest


def compute_progress(entries, total_bytes):
    downloaded = 0
    active = None
    for path, expected in entries:
        if expected <= 0:
            continue
        final_size = get_file_size(os.path.join(target_dir, *path.split("/")))
        if final_size >= expected:
            downloaded += expected
            continue
        partial = min(max(final_size, get_incomplete_size(path)), expected)
        downloaded += partial
        if 0 < partial < expected and (active is None or partial > active[1]):
            active = (path, partial, expected)
    progress = int(downloaded / total_bytes * 100) if total_bytes > 0 else 0
    if active is None:
        return downloaded, progress, None, 0, 0
    return downloaded, progress, active[0], active[1], active[2]


def monitor_progress(entries, total_bytes):
    previous_bytes = 0
    previous_time = time.monotonic()
    last_change = previous_time
    while True:
        # Read before the sample, so the sample after the download's end is always taken.
        finished = monitor_state["done"].is_set()
        downloaded, progress, active_file, active_bytes, active_total = compute_progress(entries, total_bytes)
        now = time.monotonic()
        elapsed = max(now - previous_time, 0.000001)
        speed = int(max(downloaded - previous_bytes, 0) / elapsed)
        if downloaded > previous_bytes:
            last_change = now
        stall_seconds = int(now - last_change)
        stalled = stall_seconds >= STALL_THRESHOLD_SECONDS and downloaded < total_bytes
        emit({
            "event": "progress",
            "status": "stalled" if stalled else "downloading",
            "progress": progress,
            "downloaded_bytes": downloaded,
            "total_bytes": total_bytes,
            "speed_bps": speed,
            "stall_seconds": stall_seconds,
            "active_file": active_file,
            "active_file_bytes": active_bytes,
            "active_file_total_bytes": active_total,
        })
        previous_bytes = downloaded
        previous_time = now
        if finished:
            break
        monitor_state["done"].wait(HEARTBEAT_SECONDS)


entries = list_repo_files()
total_bytes = sum(size for _, size in entries if size > 0)
emit({
    "event": "progress",
    "status": "starting",
    "progress": 0,
    "downloaded_bytes": 0,
    "total_bytes": total_bytes,
    "file_count": len(entries),
})
monitor = threading.Thread(target=monitor_progress, args=(entries, total_bytes), daemon=True)
monitor.start()
try:
    snapshot_download(repo_id=repo_id, repo_type="model", local_dir=str(target_dir), local_dir_use_symlinks=False)
finally:
    monitor_state["done"].set()
    monitor.join(timeout=5)
)PY";

}  // namespace pelmor::models
