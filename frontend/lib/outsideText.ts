import { createElement, type ReactElement } from "react";

// Embeddings, overrides, isolates and marks (LRE…RLO, LRI…PDI, LRM, RLM, ALM): in a text a server or
// a peer sent, any of them could turn round what the user reads ("U+202E" shows "exe.txt" for
// "txt.exe").
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;

/** Text from a server or a peer (a back-end error, a sign-in answer, a network's name) without its bidi controls. */
export function neutralBidi(text: string): string {
  return text.replace(BIDI_CONTROLS, "");
}

/**
 * The one way the pages show text from a server or a peer: its bidi controls taken out, in an element
 * of its own that isolates it from what stands around it (its own direction, from its first strong letter).
 */
export function isolated(text: string): ReactElement {
  return createElement("bdi", { dir: "auto", "data-outside-text": "" }, neutralBidi(text));
}
