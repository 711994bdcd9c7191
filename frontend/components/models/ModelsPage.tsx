"use client";
import { useState } from "react";
import LinkButton from "@/components/LinkButton";
import LoadError from "@/components/common/LoadError";
import { SelectedModelPanel } from "@/components/robot/RolloutPanels";
import { errorText, openPath } from "@/lib/commands";
import { notify } from "@/lib/notify";
import { toRobotListItem, useGetOwnedRobots, useGetRemoteConfig, type OwnedRobotWithRobot } from "@/lib/robots";
import { useGetAiModelCachePath, useSyncAiModelsFromCache, type AiModel } from "@/lib/stores/aiModels";
import AIRuntimeCard from "./AIRuntimeCard";
import DownloadModelButton, { CutShortDownload } from "./DownloadModelButton";
import ModelList from "./ModelList";
import { shownModelPath } from "./modelFormat";

function RunModel({ model, onClear }: { model: AiModel; onClear: () => void }) {
  const robots = useGetOwnedRobots();
  const [robot, setRobot] = useState<OwnedRobotWithRobot | null>(null);
  const nickname = robot ? toRobotListItem(robot).nickname : null;
  const config = useGetRemoteConfig(nickname);
  const list = robots.data ?? [];
  return (
    <section className="mt-4 rounded-2xl border border-slate-700 bg-slate-850 p-5" data-testid="run-model">
      <div className="flex items-start justify-between">
        <div>
          <h3 className="text-lg font-semibold">Run Model</h3>
          <p className="text-sm text-slate-400">{`Select a robot to run: ${model.name}`}</p>
        </div>
        <button type="button" className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={onClear}>
          Clear
        </button>
      </div>
      {robots.isPending ? (
        <p className="mt-3 text-sm text-slate-400">Loading robots...</p>
      ) : robots.isError && !robots.data ? (
        <div className="mt-3">
          <LoadError what="your robots" error={robots.error} retrying={robots.isFetching} onRetry={() => void robots.refetch()} />
        </div>
      ) : list.length === 0 ? (
        <div className="mt-3">
          <p className="text-sm text-slate-400">No robots found. Add a LAN robot first.</p>
          <LinkButton href="/desktop/robot">Discover Robots</LinkButton>
        </div>
      ) : (
        <div className="mt-3 flex flex-wrap gap-2">
          {list.map((r) => {
            const item = toRobotListItem(r);
            const chosen = robot && toRobotListItem(robot).id === item.id;
            return (
              <button
                key={item.id ?? item.nickname}
                type="button"
                className={`rounded-lg border px-3 py-2 text-left text-sm ${chosen ? "border-orange-500" : "border-slate-700"}`}
                onClick={() => setRobot(r)}
              >
                <span className="block font-semibold">{item.name || "Robot"}</span>
                <span className="block text-slate-400">{`@${item.nickname}`}</span>
              </button>
            );
          })}
        </div>
      )}
      {robot && <SelectedModelPanel model={model} robot={robot} remoteConfig={config.data} mode="ai" onClear={() => setRobot(null)} />}
    </section>
  );
}

export default function ModelsPage() {
  const cachePath = useGetAiModelCachePath();
  const sync = useSyncAiModelsFromCache();
  const [selected, setSelected] = useState<AiModel | null>(null);
  const [runKey, setRunKey] = useState(0);

  const openCache = async () => {
    if (!cachePath.data) return;
    try {
      await openPath(cachePath.data);
    } catch (error) {
      console.error("Failed to open cache directory:", error);
      notify.error("Failed to open cache directory.");
    }
  };

  return (
    <div className="mx-auto max-w-5xl p-6">
      <h1 className="text-2xl font-bold">AI Models</h1>
      <p className="mb-4 text-slate-400">Browse and run AI models.</p>
      <AIRuntimeCard title="AI Runtime" installOnlyWhenMissing showModulesButton={false}>
        <section className="rounded-2xl border border-slate-700 bg-slate-850 p-5">
          <div className="flex flex-wrap items-center justify-between gap-2">
            <div>
              <h2 className="text-xl font-semibold">Your AI Models</h2>
              <p className="text-sm text-slate-400">Synced from your local cache directory.</p>
            </div>
            <div className="flex gap-2">
              <button type="button" className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => void openCache()}>
                Open cache
              </button>
              <DownloadModelButton />
              <button type="button" disabled={sync.isPending} className="rounded bg-slate-700 px-3 py-1 text-sm" onClick={() => sync.mutate(undefined, { onError: (error) => notify.error(`Failed to sync AI models: ${errorText(error)}`) })}>
                {sync.isPending ? "Syncing..." : "Refresh"}
              </button>
            </div>
          </div>
          <CutShortDownload />
          <ModelList
            pageSize={18}
            selectedId={selected?.id ?? null}
            selectOnCopy
            shownPath={(m) => shownModelPath(m, cachePath.data)}
            onSelect={(m) => {
              setSelected(m);
              setRunKey((k) => k + 1);
            }}
          />
        </section>
        {selected && <RunModel key={runKey} model={selected} onClear={() => setSelected(null)} />}
      </AIRuntimeCard>
    </div>
  );
}
