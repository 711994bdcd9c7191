"use client";
import GeneralModal from "@/components/common/GeneralModal";

/** The question before Clear Logs: it deletes every log file, the run logs among them. */
export default function ClearLogsConfirm({ open, onCancel, onConfirm }: { open: boolean; onCancel: () => void; onConfirm: () => void }) {
  return (
    <GeneralModal open={open} onClose={onCancel} title="Delete every log file?" size="sm">
      <p className="text-slate-300">This deletes every log file in the log folder, including the logs of past robot runs. It cannot be undone.</p>
      <div className="mt-5 flex justify-end gap-3">
        <button type="button" className="min-h-12 rounded-lg border border-slate-600 px-4 py-2" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="min-h-12 rounded-lg bg-red-600 px-4 py-2 font-semibold text-white" onClick={onConfirm}>
          Delete All Logs
        </button>
      </div>
    </GeneralModal>
  );
}
