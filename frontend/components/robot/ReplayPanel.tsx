"use client";
import { useCallback, useEffect, useRef, useState } from "react";
import Spinner from "@/components/Spinner";
import { RUNTIME_MISSING_START_TEXT, RuntimeMissingStartNote, useRuntimeMissing } from "@/components/common/RuntimeMissing";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { notifyErrorDetail } from "@/lib/notifyDetail";
import type { LocalDataset } from "@/lib/records";
import { toRobotListItem, useGetRemoteConfig, type OwnedRobotWithRobot } from "@/lib/robots";
import { defaultDatasetRepoId, discoverReplayDatasets, followsDefaultRepoId, liveRunText, runNickname, startRemoteReplay, stopRemoteReplay, validateReplay, type ReplayForm } from "@/lib/runs";
import { claimOwnRunEnds, setLastRunEnd } from "@/lib/runEnd";
import { saysRuntimeFolderMissing } from "@/lib/stores/setup";
import LiveRunNote from "./LiveRunNote";
import RobotLogs from "./RobotLogs";
import { dismissRunEnd, useKeptRunEnd } from "@/lib/keptRunEnd";
import RunEndAlert from "./RunEndAlert";
import RunStatus, { runButtonClass } from "./RunStatus";
import { PageError, failureMessage, startFailure, useRunProcess } from "./useRunProcess";

const numberFormat = new Intl.NumberFormat("en-US");
const dateFormat = new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "short" });

export default function ReplayPanel({ robot }: { robot: OwnedRobotWithRobot }) {
  const item = toRobotListItem(robot);
  const stored = item.nickname;
  const nick = runNickname(stored);
  const config = useGetRemoteConfig(stored || null);
  const run = useRunProcess(robot, stored, nick, {
    controlType: "replay",
    logEvent: "replay-log",
    readyText: "Replay ready: action loop is running.",
    readyNotice: "Dataset replay is running.",
  });
  const { working, starting, running, elapsed, runningFor } = run;
  const runtimeMissing = useRuntimeMissing();
  const lastEnd = useKeptRunEnd(nick, "replay");
  // While this panel shows, its robot's ends of its kind are told here, not as a notice for elsewhere.
  useEffect(() => claimOwnRunEnds("replay", nick), [nick]);
  const defaultRepo = defaultDatasetRepoId(robot.robot?.name, stored);
  const [form, setForm] = useState<ReplayForm>({ repoId: defaultRepo, root: "", episode: "0", fps: "30", playSounds: true });
  const [datasets, setDatasets] = useState<LocalDataset[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const formRef = useRef(form);
  formRef.current = form;

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      const list = await discoverReplayDatasets();
      setDatasets(list ?? []);
      const current = formRef.current.repoId;
      if (!(list ?? []).some((d) => d.repoId === current)) {
        const next = (list ?? []).find((d) => d.repoId === defaultRepo) ?? (list ?? [])[0];
        if (next) setForm((f) => ({ ...f, repoId: next.repoId }));
      }
    } catch (error) {
      setLoadError(errorText(error));
    } finally {
      setLoading(false);
    }
  }, [defaultRepo]);

  useEffect(() => {
    setForm((f) => (followsDefaultRepoId(f.repoId) ? { ...f, repoId: defaultRepo } : f));
    void load();
  }, [defaultRepo, load]);

  const busy = run.status !== "none" && !run.ours;
  const liveOther = running || starting ? null : run.liveOther;

  const active = running || starting;
  const chosen = form.root.trim() === "" ? datasets.find((d) => d.repoId === form.repoId.trim()) : undefined;
  const validation = validateReplay(config.data?.remote_ip, form, chosen?.totalEpisodes);

  const toggle = () =>
    run.busyWhile(async () => {
      const startingRun = !active;
      try {
        if (active) {
          await stopRemoteReplay(nick);
          run.ended();
          notify.success("Dataset replay stopped.");
          return;
        }
        if (validation) {
          notify.error(validation);
          return;
        }
        run.markStarting();
        await run.awaitReady();
        const root = form.root.trim();
        await startRemoteReplay({
          nickname: nick,
          remote_ip: config.data?.remote_ip ?? "",
          repo_id: form.repoId.trim(),
          root: root === "" ? null : root,
          episode: Number(form.episode.trim()),
          fps: Number(form.fps.trim()),
          play_sounds: form.playSounds,
        });
      } catch (error) {
        console.error("Failed to toggle dataset replay:", error);
        run.ended();
        // The back end's own text says what went wrong; the fixed text only when it gives none.
        const cause = failureMessage(error instanceof PageError ? "" : error);
        if (startingRun && saysRuntimeFolderMissing(cause)) {
          const { text, detail } = startFailure(error);
          notifyErrorDetail(text, detail);
          setLastRunEnd(nick, "replay", text, { failedStart: true, detail });
          return;
        }
        const text = cause === "Unknown error occurred" ? "Failed to toggle dataset replay." : `Failed to toggle dataset replay: ${cause}`;
        notify.error(text);
        if (startingRun) setLastRunEnd(nick, "replay", text, { failedStart: true });
      }
    });

  const selected = datasets.find((d) => d.repoId === form.repoId);
  // Nothing recorded yet: a start would replay a dataset that is not there. A root typed by hand
  // names a dataset outside the list, which can still be replayed.
  const noDataset = !loading && datasets.length === 0 && form.root.trim() === "";
  const noDatasetText = loadError ? `The local datasets could not be listed: ${loadError}` : "No completed datasets were found in the local pelmor-studio folder.";
  const disabled = working || (!active && (runtimeMissing || busy || validation !== null || noDataset));
  const tooltip =
    disabled && !working
      ? runtimeMissing
        ? RUNTIME_MISSING_START_TEXT
        : busy
          ? liveOther
            ? liveRunText(liveOther, nick, "replay")
            : "Stop the active robot operation before starting a replay."
          : (validation ?? (noDataset ? noDatasetText : undefined))
      : undefined;
  const locked = active;
  const input = (label: string, key: "repoId" | "root" | "fps", extra: Record<string, unknown> = {}) => (
    <label className="block text-sm text-slate-300">
      {label}
      <input
        className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white"
        value={form[key]}
        disabled={locked}
        onChange={(e) => setForm({ ...form, [key]: e.target.value })}
        {...extra}
      />
    </label>
  );

  return (
    <div>
      <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid="replay-panel">
        <div className="flex items-center justify-between">
          <div className="flex items-center gap-3">
            <h2 className="text-xl font-semibold">Replay</h2>
            <RunStatus running={running} starting={starting} stopping={false} runningFor={runningFor} elapsed={elapsed} failed={!active && lastEnd?.failedStart === true} />
          </div>
          <span title={tooltip}>
            <button
              type="button"
              disabled={disabled}
              data-testid="replay-button"
              data-kind={active ? "stop" : "start"}
              className={`rounded-lg px-5 py-2 font-semibold ${runButtonClass(active)}`}
              onClick={toggle}
            >
              {working ? <Spinner /> : starting ? "Cancel startup" : running ? "Stop Replay" : "Start Replay"}
            </button>
          </span>
        </div>
        {!active && <RuntimeMissingStartNote className="mt-4" />}
        {liveOther && <LiveRunNote className="mt-4" live={liveOther} starting="replay" stored={stored} nick={nick} />}
        {!active && !runtimeMissing && !busy && noDataset ? (
          <p className="mt-4 text-sm text-amber-300" data-testid="replay-start-reason">
            Start Replay needs a recorded dataset: {noDatasetText}
          </p>
        ) : null}
        {!active && !runtimeMissing && !busy && !noDataset && validation ? (
          <p className="mt-4 text-sm text-amber-300" data-testid="replay-blocked">
            {validation}
          </p>
        ) : null}
        {!active && <RunEndAlert className="mt-4" text={lastEnd?.text} detail={lastEnd?.detail} onDismiss={() => dismissRunEnd(nick, "replay")} />}
        <p className="mt-2 text-sm text-slate-400">Select a dataset recorded in the local pelmor-studio folder, then choose the episode to replay.</p>
        <div className="mt-4 rounded-xl bg-slate-800 p-4">
          <div className="flex items-center justify-between">
            <h3 className="font-semibold">Local datasets</h3>
            <button type="button" disabled={loading || locked} className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={load}>
              Refresh
            </button>
          </div>
          {loading ? (
            <p className="mt-2 text-sm text-slate-400">Finding local datasets...</p>
          ) : datasets.length === 0 ? (
            <p className="mt-2 text-sm text-slate-400">{loadError ?? "No completed datasets were found in the local pelmor-studio folder."}</p>
          ) : (
            <div className="mt-2 space-y-2">
              {datasets.map((d) => (
                <button
                  key={d.repoId}
                  type="button"
                  disabled={locked}
                  data-testid="dataset"
                  data-selected={d.repoId === form.repoId ? "true" : "false"}
                  className={`block w-full rounded-lg border p-3 text-left ${d.repoId === form.repoId ? "border-orange-500" : "border-slate-700"}`}
                  onClick={() => setForm({ ...form, repoId: d.repoId, root: "" })}
                >
                  <p className="font-semibold">{d.name}</p>
                  <p className="text-xs text-slate-400">{`${d.totalEpisodes} ${d.totalEpisodes === 1 ? "episode" : "episodes"} · ${numberFormat.format(d.totalFrames)} frames`}</p>
                  <p className="text-xs text-slate-400">{`Created ${d.createdAtMs === null || d.createdAtMs === undefined ? "date unavailable" : dateFormat.format(new Date(d.createdAtMs))}`}</p>
                </button>
              ))}
            </div>
          )}
        </div>
        <label className="mt-4 block text-sm text-slate-300">
          Episode
          <input
            type="number"
            min={0}
            max={selected && selected.totalEpisodes > 0 ? selected.totalEpisodes - 1 : undefined}
            step={1}
            disabled={locked}
            className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white"
            value={form.episode}
            onChange={(e) => setForm({ ...form, episode: e.target.value })}
          />
        </label>
        <button type="button" className="mt-3 rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => setAdvanced((v) => !v)}>
          Advanced
        </button>
        {advanced && (
          <div className="mt-3 grid gap-3 md:grid-cols-2">
            {input("Dataset ID", "repoId")}
            {input("Dataset Root (optional)", "root", { placeholder: "Use the default LeRobot cache" })}
            {input("FPS", "fps", { type: "number", min: 1, step: 1 })}
            <label className="flex items-center gap-2 text-sm text-slate-300">
              <input type="checkbox" disabled={locked} checked={form.playSounds} onChange={(e) => setForm({ ...form, playSounds: e.target.checked })} />
              Play replay status sounds
            </label>
          </div>
        )}
        {starting && (
          <div className="mt-4 rounded-lg bg-slate-800 p-3">
            <p>{`Starting replay... ${elapsed}s`}</p>
            <p className="text-sm text-slate-400">Loading the dataset and connecting to the robot.</p>
          </div>
        )}
      </section>
      <RobotLogs isControlling={active} nickname={nick} mode="replay" />
    </div>
  );
}
