"use client";
import { useEffect, useState } from "react";
import { isInShell } from "@/lib/commands";
import { dismissDatabaseNotice, getDatabaseNotice } from "@/lib/databaseNotice";
import type { DatabaseNotice as Notice } from "@/lib/records";

// While another program holds the database, asked again this often until it opens.
const WAITING_POLL_MS = 1000;

const TITLES: Record<Notice["kind"], string> = {
  recovered: "A damaged database was replaced",
  unavailable: "The database could not be opened",
  waiting: "Waiting for the database",
  readOnly: "The database is read-only",
};

/** The database's start-up notice: a damaged file set aside (until dismissed), no database at all, a
 * database another program holds (asked again until it opens), or one opened read-only. */
export default function DatabaseNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    if (!isInShell()) return;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      getDatabaseNotice()
        .then((n) => {
          if (cancelled) return;
          setNotice(n);
          if (n?.kind === "waiting") timer = setTimeout(ask, WAITING_POLL_MS);
        })
        .catch((error: unknown) => console.error("Failed to read the database notice:", error));
    };
    ask();
    return () => {
      cancelled = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, []);

  if (!notice || dismissed) return null;
  const unavailable = notice.kind === "unavailable";
  const dismiss = () => {
    setDismissed(true);
    if (notice.kind === "recovered") {
      dismissDatabaseNotice().catch((error: unknown) => console.error("Failed to dismiss the database notice:", error));
    }
  };
  return (
    <div
      role="alert"
      data-testid="database-notice"
      className={`fixed inset-x-4 top-4 z-[1000] flex items-start gap-3 rounded-lg border px-4 py-3 text-sm shadow-lg ${
        unavailable ? "border-red-500 bg-red-950 text-red-100" : "border-amber-500 bg-amber-950 text-amber-100"
      }`}
    >
      <div className="flex-1">
        <p className="font-semibold">{TITLES[notice.kind] ?? TITLES.recovered}</p>
        <p className="break-all">{notice.message}</p>
      </div>
      <button type="button" className="rounded px-2 py-1 hover:bg-white/10" onClick={dismiss} aria-label="Dismiss">
        ✕
      </button>
    </div>
  );
}
