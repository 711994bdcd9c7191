"use client";
import { useEffect, useRef, useState } from "react";
import FoldedFailure from "@/components/common/FoldedFailure";
import GeneralModal from "@/components/common/GeneralModal";
import { errorText } from "@/lib/commands";
import { queryClient } from "@/lib/queryClient";
import { AI_MODEL_KEY, useAiModelDownloadStatus, useCancelAiModelDownload, useDownloadAiModelFromHuggingface, type ModelDownloadStatus } from "@/lib/stores/aiModels";
import { INVALID_REPO_TEXT, downloadTitle, formatBytes, formatStallDuration, parseHuggingFaceRepoId, plainDownloadFailure } from "./modelFormat";

const PREPARING_MESSAGE = "Preparing Hugging Face download";

function barColour(status: string): string {
  if (status === "error") return "bg-red-500";
  if (status === "stalled") return "bg-amber-500";
  if (status === "cancelled" || status === "interrupted") return "bg-slate-500";
  return "bg-emerald-500";
}

function StatusBlock({ status }: { status: ModelDownloadStatus }) {
  const progress = typeof status.progress === "number" ? status.progress : null;
  const running = status.running;
  // The start's message stays in the record until the next one: once bytes move it no longer holds.
  const moving = typeof status.downloadedBytes === "number" && status.downloadedBytes > 0;
  const message = moving && status.message === PREPARING_MESSAGE ? null : status.message;
  const failed = status.status === "error";
  // A download that failed before any byte came has no progress to show: its cause is the news.
  const shownProgress = failed && !moving && !(progress !== null && progress > 0) ? null : progress;
  const plain = failed ? plainDownloadFailure(status.repoId, status.error || message) : null;
  return (
    <div className="mt-4 rounded-lg border border-slate-700 bg-slate-900 p-3 text-sm" data-testid="download-status">
      <div className="flex items-center justify-between gap-2">
        <p className="font-semibold">{`${downloadTitle(status.status)}${status.repoId ? `: ${status.repoId}` : ""}`}</p>
        {shownProgress !== null && <span data-testid="download-percent">{`${shownProgress}%`}</span>}
      </div>
      {failed && shownProgress === null ? null : (
        <>
          <div className="mt-2 h-2 w-full overflow-hidden rounded bg-slate-700" role="progressbar" aria-label="Model download progress" aria-valuenow={progress ?? undefined} aria-valuemin={0} aria-valuemax={100}>
            {progress !== null ? (
              <div data-testid="download-bar" className={`h-2 ${barColour(status.status)}`} style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
            ) : running ? (
              <div data-testid="download-bar" className={`h-2 w-1/3 animate-pulse ${barColour(status.status)}`} />
            ) : null}
          </div>
          <p className="mt-2 text-slate-300">
            {`Transferred ${formatBytes(status.downloadedBytes)} / ${formatBytes(status.totalBytes)}`}
            {running && typeof status.speedBps === "number" && status.speedBps > 0 ? ` at ${formatBytes(status.speedBps)}/s` : ""}
          </p>
        </>
      )}
      {running && status.currentFile && (
        <p className="text-slate-400 [overflow-wrap:anywhere]">
          {`Current file: ${status.currentFile}`}
          {typeof status.currentFileTotalBytes === "number" && status.currentFileTotalBytes > 0 && (
            <span className="whitespace-nowrap">{` ${formatBytes(status.currentFileBytes)} / ${formatBytes(status.currentFileTotalBytes)}`}</span>
          )}
        </p>
      )}
      {status.status === "stalled" && (
        <p className="text-amber-300">{`No byte progress for ${formatStallDuration(status.stallSeconds ?? 0)}. The backend is still retrying.`}</p>
      )}
      {plain ? (
        <p className="mt-2 font-semibold text-red-200" data-testid="download-failure-sentence">
          {plain}
        </p>
      ) : null}
      {message && failed ? (
        <FoldedFailure text={message} className="mt-1 text-red-300" />
      ) : message ? (
        <p className="mt-1 whitespace-pre-wrap break-words text-slate-400">{message}</p>
      ) : null}
    </div>
  );
}

/** A download the app was running when it ended without warning: what the back end says of it, and
 * its resume, which continues from the kept partial files in the same folder. */
export function CutShortDownload() {
  const { data: status } = useAiModelDownloadStatus();
  const start = useDownloadAiModelFromHuggingface();
  if (status?.status !== "interrupted" || !status.repoId) return null;
  const { repoId, modelName } = status;
  return (
    <div role="status" data-testid="download-cut-short" className="mt-4 rounded-lg border border-amber-600 bg-slate-900 p-3 text-sm">
      <p className="font-semibold">{`${downloadTitle(status.status)}: ${repoId}`}</p>
      {status.message ? <p className="mt-1 whitespace-pre-wrap break-words text-slate-300">{status.message}</p> : null}
      <button type="button" className="mt-2 rounded bg-orange-700 px-3 py-1 font-semibold text-white hover:bg-orange-800" disabled={start.isPending} onClick={() => start.mutate({ repoId, modelName: modelName ?? null })}>
        {start.isPending ? "Starting..." : "Resume download"}
      </button>
      {start.isError ? (
        <p role="alert" className="mt-2 text-red-400">
          {errorText(start.error) || "Model download failed."}
        </p>
      ) : null}
    </div>
  );
}

/** Calls `done` when a download completes. The first status seen is only remembered: a download
 * that ended before the button was shown triggers nothing. */
function useDownloadCompleted(status: ModelDownloadStatus | undefined, done: () => void) {
  const seen = useRef<number | null | undefined>(undefined);
  const latest = useRef(done);
  latest.current = done;
  useEffect(() => {
    if (!status) return;
    const stamp = status.updatedAtEpochMs ?? null;
    if (seen.current === undefined) {
      seen.current = stamp;
      return;
    }
    if (stamp === seen.current) return;
    seen.current = stamp;
    if (status.status === "completed") latest.current();
  }, [status]);
}

export default function DownloadModelButton({ onCompleted, label = "Download Model" }: { onCompleted?: () => void; label?: string }) {
  const [open, setOpen] = useState(false);
  const [input, setInput] = useState("");
  const [formError, setFormError] = useState<string | null>(null);
  const statusQuery = useAiModelDownloadStatus();
  const start = useDownloadAiModelFromHuggingface();
  const cancel = useCancelAiModelDownload();
  const status = statusQuery.data;
  useDownloadCompleted(status, () => {
    setInput("");
    void queryClient.invalidateQueries({ queryKey: [AI_MODEL_KEY] });
    onCompleted?.();
  });

  const running = status?.running === true || start.isPending;
  const cancelling = status?.cancelRequested === true || cancel.isPending;
  const progress = typeof status?.progress === "number" ? status.progress : null;
  const buttonText = running && progress !== null ? `${progress}%` : label;

  const download = async () => {
    setFormError(null);
    const repoId = parseHuggingFaceRepoId(input);
    if (!repoId) {
      setFormError(INVALID_REPO_TEXT);
      return;
    }
    try {
      // The field keeps the repo until the download completes: a failed one is tried again as it is.
      await start.mutateAsync(repoId);
    } catch (error) {
      setFormError(errorText(error) || "Model download failed.");
    }
  };

  const stop = async () => {
    setFormError(null);
    try {
      await cancel.mutateAsync();
    } catch (error) {
      setFormError(errorText(error) || "Could not cancel model download.");
    }
  };

  return (
    <>
      <button type="button" className="rounded bg-orange-700 text-white hover:bg-orange-800 px-3 py-1 text-sm font-semibold" onClick={() => setOpen(true)} data-testid="download-model-button">
        {buttonText}
      </button>
      <GeneralModal open={open} onClose={() => setOpen(false)} title="Download AI Models" size="md" onSubmit={() => !status?.running && !start.isPending && void download()}>
        <label className="block text-sm text-slate-300">
          Model repo
          <input
            className="mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white"
            placeholder="Enter Hugging Face repo URL or repo ID (org/model)"
            value={input}
            disabled={status?.running === true}
            onChange={(e) => setInput(e.target.value)}
          />
        </label>
        {formError && (
          <p role="alert" className="mt-2 text-sm text-red-400">
            {formError}
          </p>
        )}
        {status && status.status !== "idle" && <StatusBlock status={status} />}
        {status?.running && !cancelling && <p className="mt-4 text-sm text-slate-400">You can close this window; the download will continue.</p>}
        {/* Download at the left, Cancel at the right: when a download ends, the one that takes the
            other's place is never under the pointer that aimed at Cancel. */}
        <div className="mt-4 flex items-center">
          {status?.running ? (
            <button type="button" className="ml-auto rounded bg-slate-700 px-4 py-2 text-sm" disabled={cancelling} onClick={() => void stop()}>
              {cancelling ? "Cancelling..." : "Cancel"}
            </button>
          ) : (
            <button type="submit" className="rounded bg-orange-700 text-white hover:bg-orange-800 px-4 py-2 text-sm font-semibold" disabled={start.isPending}>
              {start.isPending ? "Starting..." : "Download"}
            </button>
          )}
        </div>
      </GeneralModal>
    </>
  );
}
