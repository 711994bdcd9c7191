import { describe, expect, it } from "vitest";
import { splitFailure } from "@/lib/failureText";

const TRACE = ["Traceback (most recent call last):", '  File "/rt/download.py", line 40, in <module>', "    main()", '  File "/rt/hub.py", line 9, in main', "    raise RuntimeError(msg)"].join("\n");

describe("a failure's useful line", () => {
  it.each([
    ["a traceback ends in its exception", `${TRACE}\nRuntimeError: 404 Client Error. Repository Not Found for url: https://huggingface.co/api/models/org/gone`, "RuntimeError: 404 Client Error. Repository Not Found for url: https://huggingface.co/api/models/org/gone"],
    ["a message over lines stays whole", `${TRACE}\nhuggingface_hub.errors.RepositoryNotFoundError: 404 Client Error.\n\nRepository Not Found for url: x`, "huggingface_hub.errors.RepositoryNotFoundError: 404 Client Error. Repository Not Found for url: x"],
    ["words before the traceback lead in", `Download task failed:\n${TRACE}\nValueError: bad`, "Download task failed: ValueError: bad"],
    ["colour codes go", `${TRACE}\n\u001b[31mRuntimeError\u001b[0m: boom`, "RuntimeError: boom"],
    ["no exception line: the last line that is no frame", `${TRACE}\n  File "x", line 1\nKilled`, "Killed"],
  ])("%s", (_name, text, headline) => {
    const split = splitFailure(text);
    expect(split.headline).toBe(headline);
    expect(split.details).toContain("Traceback (most recent call last):");
  });

  it("a text without a traceback is its own headline, with nothing folded", () => {
    expect(splitFailure("  Model download process ended by signal 9 (SIGKILL) ")).toEqual({ headline: "Model download process ended by signal 9 (SIGKILL)", details: null });
  });
});
