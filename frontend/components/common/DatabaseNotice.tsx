"use client";
import { useEffect, useState } from "react";
import { invoke, isInShell } from "@/lib/commands";
import type { DatabaseNotice as Notice } from "@/lib/records";

/** The database's start-up notice, asked for once: a damaged file set aside, or no database at all. */
export default function DatabaseNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    if (!isInShell()) return;
    let cancelled = false;
    invoke("get_database_notice")
      .then((n) => {
        if (!cancelled) setNotice(n);
      })
      .catch((error: unknown) => console.error("Failed to read the database notice:", error));
    return () => {
      cancelled = true;
    };
  }, []);

  if (!notice || dismissed) return null;
  const unavailable = notice.kind === "unavailable";
  return (
    <div
      role="alert"
      data-testid="database-notice"
      className={`fixed inset-x-4 top-4 z-[1000] flex items-start gap-3 rounded-lg border px-4 py-3 text-sm shadow-lg ${
        unavailable ? "border-red-500 bg-red-950 text-red-100" : "border-amber-500 bg-amber-950 text-amber-100"
      }`}
    >
      <div className="flex-1">
        <p className="font-semibold">{unavailable ? "The database could not be opened" : "A damaged database was replaced"}</p>
        <p className="break-all">{notice.message}</p>
      </div>
      <button type="button" className="rounded px-2 py-1 hover:bg-white/10" onClick={() => setDismissed(true)} aria-label="Dismiss">
        ✕
      </button>
    </div>
  );
}
