import { describe, expect, it } from "vitest";
import { downloadFailureHeadline, formatBytes, formatStallDuration, parseHuggingFaceRepoId, plainDownloadFailure, shownModelPath } from "@/components/models/modelFormat";

describe("model download helpers", () => {
  it("reads repo ids and model page addresses", () => {
    const cases: [string, string | null][] = [
      ["org/model", "org/model"],
      ["  org/model.git ", "org/model"],
      ["org/model.GIT", "org/model"],
      ["https://huggingface.co/org/model/tree/main/weights", "org/model"],
      ["https://HF.co/org/model", "org/model"],
      ["http://www.huggingface.co/org/model", "org/model"],
      ["https://github.com/org/model", null],
      ["https://nothuggingface.co/org/model", null],
      ["https://huggingface.co/org", null],
      ["model", null],
      ["", null],
      ["//org//model//x", "org/model"],
    ];
    for (const [input, id] of cases) expect(parseHuggingFaceRepoId(input), input).toBe(id);
  });

  it("formats bytes and stall times", () => {
    const bytes: [unknown, string][] = [
      [1023, "1023 B"],
      [1536, "1.50 KiB"],
      [10 * 1024 ** 3, "10.0 GiB"],
      [150 * 1024 ** 2, "150 MiB"],
      [120_000_000, "114 MiB"],
      [-1, "--"],
      [null, "--"],
      ["12", "--"],
      [0, "0 B"],
      [3 * 1024 ** 5, "3072 TiB"],
    ];
    // The figure and its unit are joined by a no-break space: the unit never wraps away.
    for (const [v, text] of bytes) expect(formatBytes(v), String(v)).toBe(text.replace(" ", "\u00a0"));
    expect(formatStallDuration(42)).toBe("42s");
    expect(formatStallDuration(125)).toBe("2m 5s");
    expect(formatStallDuration(3725)).toBe("1h 2m");
  });

  it("shows the relative path, else the path below the cache, else the full path", () => {
    expect(shownModelPath({ model_path: "/c/ai_models/a", model_path_relative: "a" }, "/c/ai_models")).toBe("a");
    expect(shownModelPath({ model_path: "/c/ai_models/g/b", model_path_relative: null }, "/c/ai_models")).toBe("g/b");
    expect(shownModelPath({ model_path: "/elsewhere/b" }, "/c/ai_models")).toBe("/elsewhere/b");
    expect(shownModelPath({ model_path: "/c/ai_models/g/b" }, null)).toBe("/c/ai_models/g/b");
  });

  it("says a failed download's cause in plain words where the output names one, else its useful line", () => {
    const trace = 'Traceback (most recent call last):\n  File "/rt/download.py", line 8, in <module>\n';
    const cases: [string, string | null][] = [
      [`${trace}huggingface_hub.errors.RepositoryNotFoundError: 404 Client Error. Repository Not Found for url: https://huggingface.co/api/models/org/missing`, "No model called org/missing was found on Hugging Face. Check the repo ID and try again."],
      [`${trace}huggingface_hub.errors.GatedRepoError: 403 Client Error. Cannot access gated repo`, "Hugging Face refused access to org/missing. The model may be private or need its terms accepted."],
      [`${trace}OSError: [Errno 28] No space left on device`, "The disk is full. Free some space, then try the download again."],
      [`${trace}requests.exceptions.ConnectionError: Max retries exceeded with url: /api/models/org/missing`, "Hugging Face could not be reached. Check the internet connection, then try again."],
      // The hub's usual words when it is offline and nothing is in the local cache.
      [`${trace}huggingface_hub.errors.LocalEntryNotFoundError: An error happened while trying to locate the files on the Hub and we cannot find the appropriate snapshot folder for the specified revision on the local disk. Please check your internet connection and try again.`, "Hugging Face could not be reached. Check the internet connection, then try again."],
      // A cause the table does not know stays the output's own useful line.
      [`${trace}ValueError: bad config`, null],
    ];
    for (const [output, plain] of cases) {
      expect(plainDownloadFailure("org/missing", output), output).toBe(plain);
      expect(downloadFailureHeadline("org/missing", output), output).toBe(plain ?? "ValueError: bad config");
    }
    expect(plainDownloadFailure(null, "404 Client Error")).toBe("No such model was found on Hugging Face. Check the repo ID and try again.");
  });
});
