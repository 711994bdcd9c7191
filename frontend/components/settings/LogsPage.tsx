"use client";
import { useState } from "react";
import ClearLogsConfirm from "@/components/common/ClearLogsConfirm";
import LinkButton from "@/components/LinkButton";
import { logLineWords } from "@/lib/logs";
import AnsiLine from "@/components/common/AnsiLine";
import { useLogs } from "./useLogs";

type Logs = ReturnType<typeof useLogs>;

function LogsHeader({ kiosk }: { kiosk: boolean }) {
  return (
    <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5">
      <p className="text-xs uppercase tracking-wide text-slate-400">{kiosk ? "Kiosk Settings" : "Settings"}</p>
      <h1 className="text-2xl font-bold">Logs</h1>
      <p className="text-slate-300">{kiosk ? "Review local log files captured on the robot." : "Review local log files and recent app output."}</p>
      <LinkButton href={kiosk ? "/kiosk/settings" : "/desktop/settings"} className={`mt-3 rounded-lg border border-slate-600 px-4 py-2 ${kiosk ? "min-h-12" : ""}`}>
        Back to Settings
      </LinkButton>
    </div>
  );
}

function LogsFolder({ kiosk, logs }: { kiosk: boolean; logs: Logs }) {
  const { dir, dirError } = logs;
  if (kiosk)
    return (
      <>
        {/* The robot's screen names no folder of the machine; the words say where the lines come from. */}
        {dir && <p className="rounded-lg bg-slate-800 p-2 text-sm" data-testid="log-folder-words">Log files are kept on this robot, in the app&apos;s logs folder.</p>}
        {dirError && <p className="text-red-400">{dirError}</p>}
      </>
    );
  return (
    <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5">
      <h2 className="text-lg font-semibold">Logs Folder</h2>
      <p className="text-slate-300">Open the local logs folder to inspect pairing and runtime errors.</p>
      {dir && <p className="my-2 rounded-lg bg-slate-800 p-2 font-mono text-sm">{dir}</p>}
      {dirError && <p className="text-red-400">{dirError}</p>}
      <button type="button" className="mt-2 rounded-lg border border-slate-600 px-4 py-2" onClick={() => void logs.openFolder()}>
        Open Logs Folder
      </button>
    </div>
  );
}

function AllLogs({ kiosk, logs, onClear }: { kiosk: boolean; logs: Logs; onClear: () => void }) {
  const { lines } = logs;
  return (
    <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5">
      <h2 className={kiosk ? "text-xs uppercase tracking-wide text-slate-400" : "text-lg font-semibold"}>All Logs</h2>
      <p className="mb-3 text-slate-300">Combined logs from the app data folder, sorted by timestamp.</p>
      <div className="flex gap-2">
        <button type="button" className={`rounded-lg border border-slate-600 px-4 py-2 ${kiosk ? "min-h-12" : ""}`} onClick={() => void logs.load()}>
          {logs.loading ? "Loading..." : "Refresh"}
        </button>
        <button type="button" className={`rounded-lg bg-red-600 px-4 py-2 text-white ${kiosk ? "min-h-12" : ""}`} disabled={logs.clearing} onClick={onClear}>
          {logs.clearing ? "Clearing..." : "Clear Logs"}
        </button>
      </div>
      {logs.error && <p className="mt-2 text-red-400">{logs.error}</p>}
      <div className="mt-3">
        <div className={`${kiosk ? "kiosk-scroll h-80 text-sm" : "h-64 text-xs"} overflow-auto rounded-lg bg-black/60 p-3 font-mono text-slate-200`} data-testid="log-lines">
          {lines.length === 0 ? <p className="text-slate-400">No logs yet.</p> : lines.map((l, i) => (
                <div key={i} data-testid="log-line">
                  <AnsiLine line={logLineWords(l)} />
                </div>
              ))}
        </div>
      </div>
    </div>
  );
}

// The logs page of both modes: the folder, the merged newest lines, and clearing the folder.
export default function LogsPage({ mode }: { mode: "desktop" | "kiosk" }) {
  const kiosk = mode === "kiosk";
  const onlyIn = kiosk ? "Logs are only available in the kiosk app." : "Logs are only available in the desktop app.";
  const logs = useLogs(onlyIn);
  const [confirming, setConfirming] = useState(false);
  const clear = () => {
    setConfirming(false);
    void logs.clear();
  };

  return (
    <div className="space-y-4 p-6 text-white">
      <LogsHeader kiosk={kiosk} />
      <LogsFolder kiosk={kiosk} logs={logs} />
      <AllLogs kiosk={kiosk} logs={logs} onClear={() => setConfirming(true)} />
      {/* Every log file goes, the runs' own logs with them: asked first. */}
      <ClearLogsConfirm open={confirming} onCancel={() => setConfirming(false)} onConfirm={clear} />
    </div>
  );
}
