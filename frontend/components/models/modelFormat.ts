// Pure helpers of the models page and the download dialog.
import { splitFailure } from "@/lib/failureText";

/** The Hugging Face web domains a pasted address may come from, compared as host suffixes. */
export const HUGGING_FACE_DOMAINS = ["huggingface.co", "hf.co"] as const;

export const INVALID_REPO_TEXT = "Enter a valid Hugging Face repo URL or repo ID (org/model).";

function hostAllowed(host: string): boolean {
  return HUGGING_FACE_DOMAINS.some((d) => host === d || host.endsWith(`.${d}`));
}

/** "owner/name" from a repo id or a model page address, or null. */
export function parseHuggingFaceRepoId(input: string): string | null {
  const text = input.trim();
  if (!text) return null;
  let parts: string[];
  if (/^https?:\/\//i.test(text)) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      return null;
    }
    if (!hostAllowed(url.hostname.toLowerCase())) return null;
    parts = url.pathname.split("/").filter((p) => p.length > 0);
  } else {
    parts = text.split("/").filter((p) => p.length > 0);
  }
  if (parts.length < 2) return null;
  const owner = parts[0];
  const name = parts[1].replace(/\.git$/i, "");
  if (!owner || !name) return null;
  return `${owner}/${name}`;
}

// Steps of 1024 are the binary units; a no-break space keeps the figure and its unit on one line.
const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"] as const;

export function formatBytes(value: unknown): string {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "--";
  if (value === 0) return "0\u00a0B";
  let unit = 0;
  let v = value;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  const decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(unit === 0 ? 0 : decimals)}\u00a0${UNITS[unit]}`;
}

export function formatStallDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

/** What the models page shows as a model's path. */
export function shownModelPath(model: { model_path: string; model_path_relative?: string | null }, cacheDir: string | null | undefined): string {
  if (model.model_path_relative) return model.model_path_relative;
  if (cacheDir && model.model_path.startsWith(cacheDir)) return model.model_path.slice(cacheDir.length).replace(/^[\\/]+/, "");
  return model.model_path;
}

export function downloadTitle(status: string): string {
  switch (status) {
    case "completed":
      return "Download complete";
    case "error":
      return "Download failed";
    case "cancelled":
      return "Download cancelled";
    case "interrupted":
      return "Download cut short";
    case "cancelling":
      return "Cancelling download";
    case "stalled":
      return "Download stalled";
    case "starting":
      return "Preparing download";
    default:
      return "Downloading from Hugging Face";
  }
}

// Causes a person can act on, read off the download's output (the Hugging Face client's exception
// names and its HTTP words), each with its plain sentence; the first that matches holds (a missing
// revision is a 404 too).
const DOWNLOAD_CAUSES: readonly [RegExp, (repo: string | null) => string][] = [
  [/RevisionNotFoundError|Revision Not Found/, (repo) => `The requested version of ${repo ?? "this model"} was not found on Hugging Face.`],
  [/RepositoryNotFoundError|Repository Not Found|\b404\b/, (repo) => `${repo ? `No model called ${repo}` : "No such model"} was found on Hugging Face. Check the repo ID and try again.`],
  [/GatedRepoError|\b401\b|\b403\b|gated repo|Unauthorized|Forbidden/i, (repo) => `Hugging Face refused access to ${repo ?? "this model"}. The model may be private or need its terms accepted.`],
  [/No space left on device|ENOSPC/, () => "The disk is full. Free some space, then try the download again."],
  [/LocalEntryNotFoundError|check your internet connection|ConnectionError|Max retries exceeded|Name or service not known|Temporary failure in name resolution|Failed to resolve|Network is unreachable|Connection refused|timed out/i, () => "Hugging Face could not be reached. Check the internet connection, then try again."],
];

/** A failed download's cause in plain words, where its output names one; null otherwise. */
export function plainDownloadFailure(repoId: string | null | undefined, output: string | null | undefined): string | null {
  const text = output ?? "";
  const repo = repoId?.trim() || null;
  for (const [cause, sentence] of DOWNLOAD_CAUSES) if (cause.test(text)) return sentence(repo);
  return null;
}

/** What a notice says of a failed download: its plain sentence, else the output's useful line. */
export function downloadFailureHeadline(repoId: string | null | undefined, output: string): string {
  return plainDownloadFailure(repoId, output) ?? splitFailure(output).headline;
}
