"use client";
import { useEffect } from "react";
import { listen } from "@/lib/commands";
import { downloadFailureHeadline } from "@/components/models/modelFormat";
import { MODEL_DOWNLOAD_END, tellEndElsewhere, withdrawEndNotice } from "@/lib/runEndNotice";

/**
 * A model download that fails is told on whatever desktop page is open, in the back end's words and
 * named by its model (the Models page shows its state too). The five remote runs' ends are told by
 * the root's listeners.
 * Renders nothing.
 */
export default function DesktopRunEndNotices() {
  useEffect(() => {
    let off: (() => void) | undefined;
    let gone = false;
    listen("ai-model-download-progress", ({ payload }) => {
      const error = typeof payload?.error === "string" ? payload.error.trim() : "";
      const model = payload?.repoId || "Model download";
      // Named by its model, its useful line first; it stays until closed or the next download starts.
      if (payload?.status === "error" && error) tellEndElsewhere(model, MODEL_DOWNLOAD_END, downloadFailureHeadline(payload?.repoId, error));
      else if (payload?.running) withdrawEndNotice(model, MODEL_DOWNLOAD_END);
    }).then(
      (un) => {
        if (gone) un();
        else off = un;
      },
      (error) => console.error("Failed to listen for the model download's end:", error),
    );
    return () => {
      gone = true;
      off?.();
    };
  }, []);
  return null;
}
