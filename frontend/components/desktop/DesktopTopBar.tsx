"use client";
import { useQueryClient } from "@tanstack/react-query";
import Link from "next/link";
import { useEffect, useRef, useState } from "react";
import { toast } from "react-toastify";
import { FaDownload, FaStop } from "react-icons/fa6";
import LinkButton from "@/components/LinkButton";
import { RuntimeMissingChip } from "@/components/common/RuntimeMissing";
import { errorText } from "@/lib/commands";
import { downloadFailureHeadline } from "@/components/models/modelFormat";
import { notify } from "@/lib/notify";
import { MODEL_DOWNLOAD_END, tellEndElsewhere } from "@/lib/runEndNotice";
import { AI_MODEL_KEY, useAiModelDownloadStatus, useCancelAiModelDownload } from "@/lib/stores/aiModels";
import { installAvailableDesktopUpdate, useDesktopAppInstallProgress, useDesktopAppUpdateStatus, useUpdaterReadiness } from "@/lib/stores/appUpdate";
import { useHydrated } from "@/lib/hydrated";
import { useDesktopEnvironmentSettings } from "@/lib/stores/environment";
import { useDesktopSetupProgress, useLerobotUpdateStatus } from "@/lib/stores/setup";
import { toastInfoDefaults } from "@/lib/toast";

export const DISMISSED_VERSION_KEY = "desktop_app_update_dismissed_version";
export const SEEN_VERSION_KEY = "desktop_app_update_seen_version";

function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string | null) {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable
  }
}

function ModelDownloadChip() {
  const { data } = useAiModelDownloadStatus();
  const cancel = useCancelAiModelDownload();
  const client = useQueryClient();
  const lastSeen = useRef<{ seen: boolean; value: number | null | undefined }>({ seen: false, value: undefined });

  useEffect(() => {
    if (!data) return;
    if (!lastSeen.current.seen) {
      lastSeen.current = { seen: true, value: data.updatedAtEpochMs };
      return;
    }
    if (data.updatedAtEpochMs === lastSeen.current.value) return;
    lastSeen.current.value = data.updatedAtEpochMs;
    const repo = data.repoId || "model";
    if (data.status === "completed") {
      void client.refetchQueries({ queryKey: [AI_MODEL_KEY] });
      notify.success(`Finished downloading ${repo}.`);
    } else if (data.status === "error" && data.error) {
      // The same notice as the frame's for this end: one per model.
      tellEndElsewhere(data.repoId || "Model download", MODEL_DOWNLOAD_END, downloadFailureHeadline(data.repoId, data.error));
    } else if (data.status === "cancelled") {
      notify.info("Model download cancelled. Partial files were kept for a future resume.");
    }
  }, [data, client]);

  if (!data?.running) return null;
  const repo = data.repoId || "model";
  const progress = typeof data.progress === "number" ? data.progress : 0;
  return (
    <div className="relative flex items-center gap-1 overflow-hidden rounded-lg border border-sky-700 bg-slate-800 text-xs">
      <Link href="/desktop/models/" title={`Downloading ${repo}`} className="flex items-center gap-2 px-3 py-1.5">
        <FaDownload /> {data.status === "cancelling" ? "Cancelling model…" : `Model ${Math.round(progress)}%`}
      </Link>
      <button
        type="button"
        aria-label="Cancel model download"
        title="Cancel model download"
        disabled={data.cancelRequested === true || cancel.isPending}
        className="px-2 py-1.5 text-red-300"
        onClick={() =>
          cancel.mutate(undefined, {
            onError: (error) => {
              const text = errorText(error);
              notify.error(text && text.trim() ? text : "Could not cancel model download.");
            },
          })
        }
      >
        <FaStop />
      </button>
      <span className="absolute bottom-0 left-0 h-0.5 bg-sky-400" style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
    </div>
  );
}

/** Hides the app update's notice for this version; the toast that says so can undo it. */
function hideUpdateVersion(target: string, setHidden: (hidden: boolean) => void) {
  setHidden(true);
  writeStorage(DISMISSED_VERSION_KEY, target);
  const id = toast.info(
    <div className="flex items-center gap-3">
      <span className="min-w-0">{`Desktop update hidden for ${target}.`}</span>
      <button
        type="button"
        className="shrink-0 whitespace-nowrap rounded bg-slate-700 px-2 py-0.5 text-xs font-semibold"
        onClick={(e) => {
          e.stopPropagation();
          writeStorage(DISMISSED_VERSION_KEY, null);
          setHidden(false);
          toast.dismiss(id);
        }}
      >
        Undo
      </button>
    </div>,
    { ...toastInfoDefaults, autoClose: 5_500, closeOnClick: false },
  );
}

function AppUpdateNotice() {
  const status = useDesktopAppUpdateStatus();
  const install = useDesktopAppInstallProgress();
  const setup = useDesktopSetupProgress();
  const [hidden, setHidden] = useState(false);
  const [highlighted, setHighlighted] = useState(false);
  const target = status.data?.updateAvailable && status.data.targetVersion ? status.data.targetVersion : null;
  const force = status.data?.force === true;
  const updater = useUpdaterReadiness(Boolean(target));

  useEffect(() => {
    if (!target) {
      setHidden(false);
      setHighlighted(false);
      return;
    }
    setHidden(!force && readStorage(DISMISSED_VERSION_KEY) === target);
    const seen = readStorage(SEEN_VERSION_KEY);
    if (seen !== target) {
      setHighlighted(true);
      writeStorage(SEEN_VERSION_KEY, target);
    } else {
      setHighlighted(false);
    }
  }, [target, force]);

  if (!target || (hidden && !force)) return null;
  const busy = install.running || setup.data?.running === true;
  const title = `Desktop app update ${target} available${status.data?.releaseNotes ? ". Click to review and install." : "."}`;

  const hide = () => hideUpdateVersion(target, setHidden);

  if (updater.data && !updater.data.ready) {
    // This build cannot install it: the setup page says why, and no install is offered.
    return (
      <LinkButton href="/desktop/setup" tooltip={updater.data.reason ?? undefined} className="rounded-lg bg-amber-500/20 px-3 py-1.5 text-xs font-semibold text-amber-300">
        {`Version ${target} available`}
      </LinkButton>
    );
  }

  return (
    <div className="flex items-center gap-1">
      <button
        type="button"
        title={title}
        disabled={busy}
        data-highlighted={highlighted ? "true" : "false"}
        className={`rounded-lg px-3 py-1.5 text-xs font-semibold ${
          highlighted ? "animate-pulse bg-amber-400 text-slate-900 shadow-[0_0_12px_#fbbf24]" : "bg-amber-500/20 text-amber-300"
        }`}
        onClick={async () => {
          if (busy) return;
          try {
            await installAvailableDesktopUpdate({ expectedVersion: target });
          } finally {
            void status.refetch();
          }
        }}
      >
        {install.running ? `Installing… ${install.percent}%` : `App Update ${target}`}
      </button>
      {!force && (
        <button type="button" aria-label="Hide this app update version" title="Hide this version" className="px-2 text-amber-300" onClick={hide}>
          X
        </button>
      )}
    </div>
  );
}

function RuntimeButton() {
  const runtime = useLerobotUpdateStatus();
  const setup = useDesktopSetupProgress();
  const running = setup.data?.running === true;
  if (runtime.data?.state !== "update_available" && !running) return null;
  return (
    <LinkButton
      href="/desktop/setup"
      tooltip="A newer lerobot-pelmor runtime release tag is available. Open Desktop Updates to repair or refresh modules."
      className="rounded-lg bg-amber-500/20 px-3 py-1.5 text-xs font-semibold text-amber-300"
    >
      {running ? `Runtime ~${setup.data?.percent ?? 0}%` : "Update Available"}
    </LinkButton>
  );
}

export default function DesktopTopBar() {
  const env = useDesktopEnvironmentSettings();
  // The bar's answers (the environment, which the page asks for before the frame is hydrated) show
  // from the first render after hydration: drawn during it, they would differ from the page's HTML.
  const hydrated = useHydrated();
  return (
    <header className="flex h-16 shrink-0 items-center justify-between border-b border-slate-800 bg-slate-850 px-4">
      <Link href="/desktop/" className="flex items-center gap-3">
        <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={48} height={48} className="logo-glow" />
        <span className="bg-gradient-to-r from-red-500 via-orange-400 to-yellow-400 bg-clip-text text-xl font-bold text-transparent">
          Pelmor Studio
        </span>
        <span className="-rotate-6 rounded bg-orange-500/20 px-1.5 py-0.5 text-[10px] font-bold uppercase text-orange-300">Beta</span>
      </Link>
      <div className="flex items-center gap-3">
        {hydrated ? <RuntimeMissingChip /> : null}
        <ModelDownloadChip />
        {hydrated && env.data?.badgeLabel && (
          <LinkButton
            href="/desktop/settings/developer"
            tooltip="Open desktop developer settings"
            className="rounded-full bg-purple-500/20 px-3 py-1 text-xs font-bold text-purple-300"
          >
            {env.data.badgeLabel}
          </LinkButton>
        )}
        <AppUpdateNotice />
        <RuntimeButton />
      </div>
    </header>
  );
}
