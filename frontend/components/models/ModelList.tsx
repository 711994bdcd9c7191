"use client";
import { useRef } from "react";
import LoadError from "@/components/common/LoadError";
import { notify } from "@/lib/notify";
import { pagedRows } from "@/lib/paging";
import { useGetAiModelsInfinite, type AiModel } from "@/lib/stores/aiModels";

/** The paged model list: further pages load as the end comes within 200 px of the view. */
export default function ModelList({
  pageSize,
  selectedId,
  onSelect,
  shownPath,
  selectOnCopy,
}: {
  pageSize: number;
  selectedId: string | null;
  onSelect: (model: AiModel) => void;
  shownPath: (model: AiModel) => string;
  selectOnCopy: boolean;
}) {
  const models = useGetAiModelsInfinite(pageSize);
  const list = pagedRows(models.data);
  const scroller = useRef<HTMLDivElement>(null);

  const onScroll = () => {
    const el = scroller.current;
    if (!el || !models.hasNextPage || models.isFetchingNextPage) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight < 200) void models.fetchNextPage();
  };

  return (
    <div ref={scroller} onScroll={onScroll} className="mt-4 max-h-96 space-y-2 overflow-y-auto" data-testid="model-list">
      {models.isPending ? (
        <p className="text-sm text-slate-400">Loading AI models...</p>
      ) : models.isError && list.length === 0 ? (
        <LoadError what="AI models" error={models.error} retrying={models.isFetching} onRetry={() => void models.refetch()} />
      ) : list.length === 0 ? (
        <p className="text-sm text-slate-400">No AI models found. Click refresh to sync from your cache directory.</p>
      ) : (
        list.map((m) => (
          // The whole card answers a click; the keyboard and assistive tools use its own Select button,
          // beside the Copy button rather than around it.
          <div
            key={m.id}
            data-testid="model-card"
            onClick={() => onSelect(m)}
            className={`cursor-pointer rounded-lg border p-3 ${selectedId === m.id ? "border-orange-500" : "border-slate-700"}`}
          >
            <p className="font-semibold">{m.name}</p>
            <p className="break-all text-xs text-slate-400">
              Path: <span>{shownPath(m)}</span>
            </p>
            <div className="mt-1 flex gap-2">
              <button
                type="button"
                aria-label={`Select ${m.name}`}
                aria-pressed={selectedId === m.id}
                className="rounded bg-slate-700 px-2 py-0.5 text-xs"
                onClick={(e) => {
                  e.stopPropagation();
                  onSelect(m);
                }}
              >
                Select
              </button>
              <button
                type="button"
                className="rounded bg-slate-700 px-2 py-0.5 text-xs"
                onClick={(e) => {
                  if (!selectOnCopy) e.stopPropagation();
                  navigator.clipboard
                    ?.writeText(m.model_path)
                    .then(() => notify.success("Copied to clipboard"))
                    .catch(() => undefined);
                }}
              >
                Copy
              </button>
            </div>
          </div>
        ))
      )}
      {models.isFetchingNextPage && <p className="text-sm text-slate-400">Loading more models...</p>}
    </div>
  );
}
