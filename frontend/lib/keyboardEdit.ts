export type KeyboardLayoutName = "letters" | "symbols1" | "symbols2" | "address";

export const KEYBOARD_LAYOUTS: Record<KeyboardLayoutName, string[][]> = {
  letters: [
    ["q", "w", "e", "r", "t", "y", "u", "i", "o", "p", "⌫"],
    ["⇧", "a", "s", "d", "f", "g", "h", "j", "k", "l", "Confirm"],
    ["123", "z", "x", "c", "v", "b", "n", "m", ",", ".", "-", "Space"],
  ],
  symbols1: [
    ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "⌫"],
    ["-", "!", "@", "#", "$", "%", "^", "&", "*", "(", ")", "Confirm"],
    ["ABC", "_", "=", "+", "[", "]", "{", "}", "\\", "|", "+=#", "Space"],
  ],
  symbols2: [
    ["~", "<", ">", "€", "£", "¥", "•", "·", "±", "§", "⌫"],
    ["¶", ";", ":", "'", '"', "/", "?", "`", "©", "®", "™", "Confirm"],
    ["ABC", "°", "¹", "²", "³", "¼", "½", "¾", "÷", "×", "123", "Space"],
  ],
  // The first page of an address field: a whole address without a switch ("abc" for the letters of
  // a host name).
  address: [
    ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "⌫"],
    ["http://", "https://", ".", ":", "/", "-", "_", "Confirm"],
    ["abc", "localhost", ".local", "?", "=", "&", "Space"],
  ],
};

export const LAYOUT_SWITCHES: Record<string, KeyboardLayoutName> = { "123": "symbols1", ABC: "letters", "+=#": "symbols2", abc: "letters" };

/** Keys that type more than one character at once (an address's usual pieces). */
export const TEXT_KEYS = new Set(["http://", "https://", "localhost", ".local"]);

/** The layout a field opens with: the address page for addresses, else the letters. */
export function initialLayout(field: { type?: string; inputMode?: string; dataLayout?: string | null }): KeyboardLayoutName {
  if (field.dataLayout === "address") return "address";
  const type = (field.type ?? "").toLowerCase();
  const mode = (field.inputMode ?? "").toLowerCase();
  return type === "url" || mode === "url" || mode === "decimal" ? "address" : "letters";
}

export function keyWidthUnits(key: string): number {
  if (key === "Space") return 2.5;
  if (TEXT_KEYS.has(key)) return 1.8;
  if (key === "Confirm" || key === "⌫" || key === "⇧") return 1.5;
  if (key.length > 1) return 1.2;
  return 1;
}

export interface TextState {
  text: string;
  start: number;
  end: number;
}

export function insertText(state: TextState, insert: string): TextState {
  const start = Math.min(state.start, state.end);
  const end = Math.max(state.start, state.end);
  const text = state.text.slice(0, start) + insert + state.text.slice(end);
  const caret = start + insert.length;
  return { text, start: caret, end: caret };
}

export function backspace(state: TextState): TextState {
  const start = Math.min(state.start, state.end);
  const end = Math.max(state.start, state.end);
  if (start !== end) return { text: state.text.slice(0, start) + state.text.slice(end), start, end: start };
  if (start === 0) return state;
  return { text: state.text.slice(0, start - 1) + state.text.slice(start), start: start - 1, end: start - 1 };
}

/** Applies a character key; shift acts once for lower-case letters on the letters layout. */
export function typeCharacter(state: TextState, key: string, shift: boolean, layout: KeyboardLayoutName): { state: TextState; shift: boolean } {
  const char = shift ? key.toUpperCase() : key;
  const next = insertText(state, char);
  const once = shift && layout === "letters" && /^[a-z]$/.test(key);
  return { state: next, shift: once ? false : shift };
}
