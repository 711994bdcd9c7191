"use client";
import { useCallback, useEffect, useState } from "react";
import { errorText, isInShell, openPath } from "@/lib/commands";
import { clearLogDir, getLogDir, getLogTail } from "@/lib/logs";

const failure = (e: unknown) => (e === undefined || e === null ? "Unknown error" : errorText(e) || "Unknown error");

/** The log folder and the merged newest lines: read, refreshed, cleared and opened. */
export function useLogs(onlyIn: string) {
  const [dir, setDir] = useState("");
  const [dirError, setDirError] = useState("");
  const [lines, setLines] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const [clearing, setClearing] = useState(false);

  const load = useCallback(async () => {
    if (!isInShell()) {
      setError(onlyIn);
      return;
    }
    setLoading(true);
    setError("");
    try {
      setLines(await getLogTail(400, 200));
    } catch (e) {
      setError(`Failed to load logs: ${failure(e)}`);
    } finally {
      setLoading(false);
    }
  }, [onlyIn]);

  useEffect(() => {
    void (async () => {
      if (isInShell()) {
        try {
          setDir(await getLogDir());
        } catch (e) {
          console.error("Failed to load log directory:", e);
          setDirError(`Unable to resolve log directory: ${failure(e)}`);
        }
      }
      await load();
    })();
  }, [load]);

  const clear = async () => {
    if (!isInShell()) {
      setError(onlyIn);
      return;
    }
    setClearing(true);
    setError("");
    try {
      await clearLogDir();
      setLines([]);
    } catch (e) {
      setError(`Failed to clear logs: ${failure(e)}`);
    } finally {
      setClearing(false);
    }
  };

  const openFolder = async () => {
    if (!isInShell()) {
      setDirError("Log folder is only available in the desktop app.");
      return;
    }
    try {
      const path = (dir || (await getLogDir())).replace(/\\/g, "/");
      console.log("Log directory:", path);
      setDir(path);
      await openPath(path);
    } catch (e) {
      console.error("Failed to open log directory:", e);
      setDirError(`Failed to open the log folder: ${failure(e)}`);
    }
  };

  return { dir, dirError, lines, error, loading, clearing, load, clear, openFolder };
}
