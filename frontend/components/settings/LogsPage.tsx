"use client";
import { useCallback, useEffect, useState } from "react";
import ClearLogsConfirm from "@/components/common/ClearLogsConfirm";
import LinkButton from "@/components/LinkButton";
import { errorText, isInShell, openPath } from "@/lib/commands";
import { clearLogDir, getLogDir, getLogTail, logLineWords } from "@/lib/logs";
import AnsiLine from "@/components/common/AnsiLine";

// The logs page of both modes: the folder, the merged newest lines, and clearing the folder.
export default function LogsPage({ mode }: { mode: "desktop" | "kiosk" }) {
  const kiosk = mode === "kiosk";
  const onlyIn = kiosk ? "Logs are only available in the kiosk app." : "Logs are only available in the desktop app.";
  const [dir, setDir] = useState("");
  const [dirError, setDirError] = useState("");
  const [lines, setLines] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const failure = (e: unknown) => (e === undefined || e === null ? "Unknown error" : errorText(e) || "Unknown error");

  const load = useCallback(async () => {
    if (!isInShell()) {
      setError(onlyIn);
      return;
    }
    setLoading(true);
    setError("");
    try {
      setLines(await getLogTail(400, 200));
    } catch (e) {
      setError(`Failed to load logs: ${failure(e)}`);
    } finally {
      setLoading(false);
    }
  }, [onlyIn]);

  useEffect(() => {
    void (async () => {
      if (isInShell()) {
        try {
          setDir(await getLogDir());
        } catch (e) {
          console.error("Failed to load log directory:", e);
          setDirError(`Unable to resolve log directory: ${failure(e)}`);
        }
      }
      await load();
    })();
  }, [load]);

  const clear = async () => {
    setConfirming(false);
    if (!isInShell()) {
      setError(onlyIn);
      return;
    }
    setClearing(true);
    setError("");
    try {
      await clearLogDir();
      setLines([]);
    } catch (e) {
      setError(`Failed to clear logs: ${failure(e)}`);
    } finally {
      setClearing(false);
    }
  };

  const openFolder = async () => {
    if (!isInShell()) {
      setDirError("Log folder is only available in the desktop app.");
      return;
    }
    try {
      const path = (dir || (await getLogDir())).replace(/\\/g, "/");
      console.log("Log directory:", path);
      setDir(path);
      await openPath(path);
    } catch (e) {
      console.error("Failed to open log directory:", e);
      setDirError(`Failed to open the log folder: ${failure(e)}`);
    }
  };

  const buttons = (
    <div className="flex gap-2">
      <button type="button" className={`rounded-lg border border-slate-600 px-4 py-2 ${kiosk ? "min-h-12" : ""}`} onClick={() => void load()}>
        {loading ? "Loading..." : "Refresh"}
      </button>
      <button type="button" className={`rounded-lg bg-red-600 px-4 py-2 text-white ${kiosk ? "min-h-12" : ""}`} disabled={clearing} onClick={() => setConfirming(true)}>
        {clearing ? "Clearing..." : "Clear Logs"}
      </button>
    </div>
  );
  const box = (
    <div className={`${kiosk ? "kiosk-scroll h-80 text-sm" : "h-64 text-xs"} overflow-auto rounded-lg bg-black/60 p-3 font-mono text-slate-200`} data-testid="log-lines">
      {lines.length === 0 ? <p className="text-slate-400">No logs yet.</p> : lines.map((l, i) => (
            <div key={i} data-testid="log-line">
              <AnsiLine line={logLineWords(l)} />
            </div>
          ))}
    </div>
  );

  return (
    <div className="space-y-4 p-6 text-white">
      <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5">
        <p className="text-xs uppercase tracking-wide text-slate-400">{kiosk ? "Kiosk Settings" : "Settings"}</p>
        <h1 className="text-2xl font-bold">Logs</h1>
        <p className="text-slate-300">{kiosk ? "Review local log files captured on the robot." : "Review local log files and recent app output."}</p>
        <LinkButton href={kiosk ? "/kiosk/settings" : "/desktop/settings"} className={`mt-3 rounded-lg border border-slate-600 px-4 py-2 ${kiosk ? "min-h-12" : ""}`}>
          Back to Settings
        </LinkButton>
      </div>
      {kiosk ? (
        <>
          {/* The robot's screen names no folder of the machine; the words say where the lines come from. */}
          {dir && <p className="rounded-lg bg-slate-800 p-2 text-sm" data-testid="log-folder-words">Log files are kept on this robot, in the app&apos;s logs folder.</p>}
          {dirError && <p className="text-red-400">{dirError}</p>}
        </>
      ) : (
        <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5">
          <h2 className="text-lg font-semibold">Logs Folder</h2>
          <p className="text-slate-300">Open the local logs folder to inspect pairing and runtime errors.</p>
          {dir && <p className="my-2 rounded-lg bg-slate-800 p-2 font-mono text-sm">{dir}</p>}
          {dirError && <p className="text-red-400">{dirError}</p>}
          <button type="button" className="mt-2 rounded-lg border border-slate-600 px-4 py-2" onClick={() => void openFolder()}>
            Open Logs Folder
          </button>
        </div>
      )}
      <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5">
        <h2 className={kiosk ? "text-xs uppercase tracking-wide text-slate-400" : "text-lg font-semibold"}>All Logs</h2>
        <p className="mb-3 text-slate-300">Combined logs from the app data folder, sorted by timestamp.</p>
        {buttons}
        {error && <p className="mt-2 text-red-400">{error}</p>}
        <div className="mt-3">{box}</div>
      </div>
      {/* Every log file goes, the runs' own logs with them: asked first. */}
      <ClearLogsConfirm open={confirming} onCancel={() => setConfirming(false)} onConfirm={() => void clear()} />
    </div>
  );
}
