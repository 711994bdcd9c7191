"use client";
import { useEffect } from "react";
import { listen } from "@/lib/commands";
import { notify } from "@/lib/notify";

/**
 * A model download that fails is told on whatever desktop page is open, in the back end's words (the
 * Models page shows its state too). The five remote runs' ends are told by the root's listeners.
 * Renders nothing.
 */
export default function DesktopRunEndNotices() {
  useEffect(() => {
    let off: (() => void) | undefined;
    let gone = false;
    listen("ai-model-download-progress", ({ payload }) => {
      const error = typeof payload?.error === "string" ? payload.error.trim() : "";
      if (payload?.status === "error" && error) notify.error(error);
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
