"use client";
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { errorText } from "@/lib/commands";
import { notify } from "@/lib/notify";
import type { LocalDataset } from "@/lib/records";
import { discoverReplayDatasets, followsDefaultRepoId, startRemoteReplay, stopRemoteReplay, type ReplayForm } from "@/lib/runs";
import { setLastRunEnd } from "@/lib/runEnd";
import { saysRuntimeFolderMissing } from "@/lib/stores/setup";
import { PageError, failureMessage, startFailure, type useRunProcess } from "./useRunProcess";

const numberFormat = new Intl.NumberFormat("en-US");
const dateFormat = new Intl.DateTimeFormat("en-US", { dateStyle: "medium", timeStyle: "short" });

/** The replay form and the local datasets it picks from; a chosen dataset that is gone makes way for the default or the first. */
export function useReplayDatasets(defaultRepo: string) {
  const [form, setForm] = useState<ReplayForm>({ repoId: defaultRepo, root: "", episode: "0", fps: "30", playSounds: true });
  const [datasets, setDatasets] = useState<LocalDataset[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const formRef = useRef(form);
  formRef.current = form;

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      const list = (await discoverReplayDatasets()) ?? [];
      setDatasets(list);
      const current = formRef.current.repoId;
      if (!list.some((d) => d.repoId === current)) {
        const next = list.find((d) => d.repoId === defaultRepo) ?? list[0];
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

  return { form, setForm, datasets, loading, loadError, load };
}

/** Starts or stops the replay; a start that fails is kept beside the controls. */
export function useReplayToggle({
  run,
  active,
  validation,
  form,
  nick,
  remoteIp,
}: {
  run: ReturnType<typeof useRunProcess>;
  active: boolean;
  validation: string | null;
  form: ReplayForm;
  nick: string;
  remoteIp: string | undefined;
}) {
  return () =>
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
          remote_ip: remoteIp ?? "",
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
          // Told beside the controls alone.
          const { text, note } = startFailure(error);
          setLastRunEnd(nick, "replay", text, note);
          return;
        }
        const text = cause === "Unknown error occurred" ? "Failed to toggle dataset replay." : `Failed to toggle dataset replay: ${cause}`;
        notify.error(text);
        if (startingRun) setLastRunEnd(nick, "replay", text, { failedStart: true });
      }
    });
}

export function LocalDatasetList({
  datasets,
  loading,
  loadError,
  locked,
  form,
  setForm,
  load,
}: {
  datasets: LocalDataset[];
  loading: boolean;
  loadError: string | null;
  locked: boolean;
  form: ReplayForm;
  setForm: Dispatch<SetStateAction<ReplayForm>>;
  load: () => Promise<void>;
}) {
  return (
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
  );
}

/** The episode to replay and, behind Advanced, the dataset id, root, frame rate and sounds. */
export function ReplayFormFields({ form, setForm, locked, selected }: { form: ReplayForm; setForm: Dispatch<SetStateAction<ReplayForm>>; locked: boolean; selected: LocalDataset | undefined }) {
  const [advanced, setAdvanced] = useState(false);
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
    <>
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
    </>
  );
}
