"use client";
import { useState } from "react";
import type { RecordSettings } from "@/lib/runs";
import { setWorkspaceContent } from "@/lib/workspace";

/** The record settings toggle and its fields; what a recording was started with stays locked until it ends. */
export function RecordSettingsSection({ locked, settings, setSettings }: { locked: boolean; settings: RecordSettings; setSettings: (next: RecordSettings) => void }) {
  const [open, setOpen] = useState(false);
  const field = (labelText: string, key: keyof RecordSettings) => (
    <label className="block text-sm text-slate-300">
      {labelText}
      <input
        className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white disabled:cursor-not-allowed disabled:bg-slate-800 disabled:text-slate-300"
        value={settings[key]}
        readOnly={locked}
        disabled={locked}
        onChange={(e) => setSettings({ ...settings, [key]: e.target.value })}
      />
    </label>
  );
  return (
    <div className="mt-4">
      <button type="button" className="rounded-lg bg-slate-700 px-3 py-1 text-sm" onClick={() => setOpen((v) => !v)}>
        Record Settings
      </button>
      {open && locked && (
        <p className="mt-2 text-sm text-slate-300" data-testid="settings-locked">
          Record settings are locked while the recording runs.
        </p>
      )}
      {open && (
        <div className="mt-3 grid gap-3 md:grid-cols-2">
          {field("Record Path", "repoId")}
          {field("Episodes", "numEpisodes")}
          {field("Episode Time (s)", "episodeTimeS")}
          {field("Reset Time (s)", "resetTimeS")}
          {field("Task", "task")}
        </div>
      )}
    </div>
  );
}

/** What the run is doing now, under the controls: stopping, starting, leader arm fallback and the captured keys. */
export function RemoteRunNotes({
  recording,
  stopping,
  starting,
  running,
  elapsed,
  fallbackMessage,
}: {
  recording: boolean;
  stopping: boolean;
  starting: boolean;
  running: boolean;
  elapsed: number;
  fallbackMessage: string | null;
}) {
  return (
    <>
      {stopping && (
        <div className="mt-4 rounded-lg bg-slate-800 p-3">
          <p>Stopping recording and saving the dataset...</p>
          <p className="text-sm text-slate-400">Finalizing frames and video files. Keep Pelmor Studio open until this finishes.</p>
        </div>
      )}
      {starting && (
        <div className="mt-4 rounded-lg bg-slate-800 p-3" data-testid="starting-block">
          <p>{`Starting ${recording ? "recording" : "teleop"}... ${elapsed}s`}</p>
          <p className="text-sm text-slate-400">{`Loading the runtime and connecting to the robot. Waiting for the ${recording ? "capture" : "control"} loop to start.`}</p>
          {elapsed >= 60 && <p className="text-sm text-amber-300">Startup is taking longer than expected. Check the logs below, or cancel and retry.</p>}
        </div>
      )}
      {fallbackMessage && (
        <div className="mt-4 rounded-lg border border-amber-600/40 bg-amber-500/10 p-3">
          <p className="font-semibold text-amber-300">Leader arms in fallback mode</p>
          <p className="text-sm text-slate-300">{fallbackMessage}</p>
          <button type="button" className="mt-2 rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => setWorkspaceContent("calibration")}>
            Set Up Teleoperator
          </button>
        </div>
      )}
      {running && (
        <div className="mt-4 flex items-start gap-3 rounded-lg border border-sky-500/50 bg-sky-500/10 p-3" data-testid="keys-captured" role="note">
          <span aria-hidden="true" className="mt-1 h-2 w-2 shrink-0 animate-pulse rounded-full bg-sky-400" />
          <p className="text-sm text-sky-100">
            This window now sends the drive keys to the robot: W A S D Q E Z X R F N M, Space, the arrow keys and Escape. Typing in a text field is not sent.
          </p>
        </div>
      )}
      {recording && running && (
        <div className="mt-4 rounded-lg bg-slate-800 p-3">
          <p className="font-semibold">Recording keyboard controls</p>
          <p className="text-sm text-slate-400">Press the left arrow key to reset the current run without saving. Press the right arrow key to stop the recording and save it.</p>
        </div>
      )}
    </>
  );
}
