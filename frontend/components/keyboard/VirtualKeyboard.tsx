"use client";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { FaEye, FaEyeSlash } from "react-icons/fa6";
import {
  KEYBOARD_LAYOUTS,
  LAYOUT_SWITCHES,
  TEXT_KEYS,
  backspace,
  initialLayout,
  insertText,
  keyWidthUnits,
  typeCharacter,
  type KeyboardLayoutName,
  type TextState,
} from "@/lib/keyboardEdit";
import { keepTabInside } from "@/components/common/useDialogFocus";
import { useVirtualKeyboard, type EditableField } from "./VirtualKeyboardProvider";

function readSelection(el: EditableField): { start: number; end: number } {
  try {
    const start = el.selectionStart;
    const end = el.selectionEnd;
    if (start === null || end === null) return { start: el.value.length, end: el.value.length };
    return { start, end };
  } catch {
    return { start: el.value.length, end: el.value.length };
  }
}

// What the field is called, so the keyboard's copy of it is named the same.
function fieldName(el: EditableField): string {
  const own = el.getAttribute("aria-label")?.trim();
  if (own) return own;
  const by = el.getAttribute("aria-labelledby");
  const labelled = by
    ? by
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent?.trim() ?? "")
        .join(" ")
        .trim()
    : "";
  if (labelled) return labelled;
  const label = el.labels?.[0]?.textContent?.trim();
  if (label) return label;
  return el.placeholder?.trim() || "Text";
}

// Keys drawn as symbols are named by what they do; keys that show a word keep it first in their name.
const KEY_NAMES: Record<string, string> = {
  "⌫": "Backspace",
  "⇧": "Shift",
  "123": "123, numbers and symbols",
  ABC: "ABC, letters",
  "+=#": "+=#, more symbols",
};

/** What the field is called on its page: its own label, else its accessible name or placeholder. */
export function fieldLabel(el: EditableField): string {
  const own = el.getAttribute("aria-label")?.trim();
  if (own) return own;
  const by = el.getAttribute("aria-labelledby");
  if (by) {
    const text = by
      .split(/\s+/)
      .map((id) => document.getElementById(id)?.textContent?.trim() ?? "")
      .filter(Boolean)
      .join(" ");
    if (text) return text;
  }
  const label = el.labels?.[0];
  if (label) {
    // The label's own words, not the hints or the field inside it.
    const direct = Array.from(label.childNodes)
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent ?? "")
      .join(" ")
      .trim();
    if (direct) return direct;
    const all = label.textContent?.trim();
    if (all) return all;
  }
  return el.placeholder?.trim() || "Text";
}

// Keeps the field in view above the keyboard: room below the content of every scrolling box around
// it while the keyboard is open, then each box, innermost first, scrolled until the field sits just
// above the keyboard's top edge.
function keepFieldInView(field: EditableField, keyboardTop: number): () => void {
  const boxes: HTMLElement[] = [];
  for (let el = field.parentElement; el && el !== document.body; el = el.parentElement) {
    if (/(auto|scroll)/.test(window.getComputedStyle(el).overflowY)) boxes.push(el);
  }
  const page = document.scrollingElement as HTMLElement | null;
  if (page && !boxes.includes(page)) boxes.push(page);
  const room = Math.max(0, window.innerHeight - keyboardTop);
  const before = boxes.map((b) => b.style.paddingBottom);
  for (const b of boxes) b.style.paddingBottom = `${room}px`;
  const margin = 12;
  for (const b of boxes) {
    const rect = field.getBoundingClientRect();
    if (rect.bottom > keyboardTop - margin) b.scrollTop += rect.bottom - (keyboardTop - margin);
    else if (rect.top < margin) b.scrollTop -= margin - rect.top;
    else break;
  }
  return () => boxes.forEach((b, i) => (b.style.paddingBottom = before[i]));
}

function trySetSelection(el: EditableField | null, start: number, end: number) {
  if (!el) return;
  try {
    el.setSelectionRange(start, end);
  } catch {
    // email and number fields have no selection
  }
}

export default function VirtualKeyboard({ enabled }: { enabled: boolean }) {
  const { isOpen, activeEditable, close, closeToField } = useVirtualKeyboard();
  const [shift, setShift] = useState(false);
  const [layout, setLayout] = useState<KeyboardLayoutName>("letters");
  const [state, setState] = useState<TextState>({ text: "", start: 0, end: 0 });
  const [showPassword, setShowPassword] = useState(false);
  const mirrorRef = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const cancelRef = useRef<() => void>(() => undefined);
  const writing = useRef(false);
  const snapshot = useRef<TextState | null>(null);
  const committed = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;
  const visible = enabled && isOpen && activeEditable !== null;

  const writeField = useCallback((el: EditableField | null, next: TextState) => {
    if (!el || el.readOnly || el.disabled) return;
    writing.current = true;
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
    if (setter) setter.call(el, next.text);
    else el.value = next.text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    trySetSelection(el, next.start, next.end);
    window.setTimeout(() => {
      writing.current = false;
    }, 0);
  }, []);

  // Opening on a field: copy its text and selection, remember them for a cancel.
  useEffect(() => {
    if (!visible || !activeEditable) return;
    const sel = readSelection(activeEditable);
    const initial = { text: activeEditable.value, start: sel.start, end: sel.end };
    setState(initial);
    snapshot.current = initial;
    committed.current = false;
    setShowPassword(false);
    setShift(false);
    setLayout(
      initialLayout({
        type: activeEditable instanceof HTMLInputElement ? activeEditable.type : "",
        inputMode: activeEditable.inputMode,
        dataLayout: activeEditable.getAttribute("data-vk-layout"),
      }),
    );
    const timer = window.setTimeout(() => mirrorRef.current?.focus({ preventScroll: true }), 0);
    const onOutsideChange = () => {
      if (writing.current) return;
      const s = readSelection(activeEditable);
      setState({ text: activeEditable.value, start: s.start, end: s.end });
    };
    activeEditable.addEventListener("input", onOutsideChange);
    activeEditable.addEventListener("change", onOutsideChange);
    return () => {
      window.clearTimeout(timer);
      activeEditable.removeEventListener("input", onOutsideChange);
      activeEditable.removeEventListener("change", onOutsideChange);
    };
  }, [visible, activeEditable]);

  // The field stays in sight above the keyboard while it is open.
  useLayoutEffect(() => {
    if (!visible || !activeEditable || !panelRef.current) return;
    return keepFieldInView(activeEditable, panelRef.current.getBoundingClientRect().top);
  }, [visible, activeEditable]);

  // A modal dialog's keys: Tab stays inside, Escape closes (as the close button does). Taken on the
  // window before any dialog underneath sees them on the document.
  useEffect(() => {
    if (!visible) return;
    const onKey = (e: KeyboardEvent) => {
      const root = rootRef.current;
      if (!root) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        cancelRef.current();
      } else if (e.key === "Tab") {
        e.stopPropagation();
        keepTabInside(e, root);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [visible]);

  // Keep the mirror's selection on the stored one.
  useEffect(() => {
    if (!visible) return;
    trySetSelection(mirrorRef.current, state.start, state.end);
  }, [visible, state]);

  if (!visible || !activeEditable) return null;

  const isTextArea = activeEditable instanceof HTMLTextAreaElement;
  const fieldType = isTextArea ? "" : (activeEditable.getAttribute("type") ?? "text").toLowerCase();
  const isPassword = fieldType === "password";
  const mirrorType = isPassword ? (showPassword ? "text" : "password") : fieldType === "email" || fieldType === "number" ? "text" : fieldType || "text";

  const apply = (next: TextState) => {
    setState(next);
    writeField(activeEditable, next);
    mirrorRef.current?.focus({ preventScroll: true });
  };

  const confirm = () => {
    committed.current = true;
    close();
  };

  const cancel = () => {
    if (!committed.current && snapshot.current) writeField(activeEditable, snapshot.current);
    close();
  };
  // Escape: as the close button, and focus goes back to the field that opened the keyboard.
  cancelRef.current = () => {
    if (!committed.current && snapshot.current) writeField(activeEditable, snapshot.current);
    closeToField();
  };

  const press = (key: string) => {
    const current = stateRef.current;
    if (key === "Confirm") return confirm();
    if (key === "⇧") {
      setShift((s) => !s);
      mirrorRef.current?.focus({ preventScroll: true });
      return;
    }
    if (key in LAYOUT_SWITCHES) {
      setLayout(LAYOUT_SWITCHES[key]);
      setShift(false);
      mirrorRef.current?.focus({ preventScroll: true });
      return;
    }
    if (key === "⌫") return apply(backspace(current));
    if (key === "Clear") return apply({ text: "", start: 0, end: 0 });
    if (key === "Space") return apply(insertText(current, " "));
    if (TEXT_KEYS.has(key)) return apply(insertText(current, key));
    const typed = typeCharacter(current, key, shift, layout);
    setShift(typed.shift);
    apply(typed.state);
  };

  const onMirrorChange = (el: HTMLInputElement | HTMLTextAreaElement) => {
    const sel = readSelection(el);
    const next = { text: el.value, start: sel.start, end: sel.end };
    setState(next);
    writeField(activeEditable, next);
  };

  const onMirrorSelect = (el: HTMLInputElement | HTMLTextAreaElement) => {
    const sel = readSelection(el);
    if (sel.start === stateRef.current.start && sel.end === stateRef.current.end) return;
    const next = { ...stateRef.current, start: sel.start, end: sel.end };
    setState(next);
    trySetSelection(activeEditable, next.start, next.end);
  };

  const keepFocus = (e: React.SyntheticEvent) => e.preventDefault();
  const label = fieldLabel(activeEditable);
  const mirrorProps = {
    "data-vk-mirror": "true",
    "aria-label": fieldName(activeEditable),
    placeholder: "Type…",
    value: state.text,
    className: "w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 font-mono text-lg text-white outline-none",
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorChange(e.currentTarget),
    onSelect: (e: React.SyntheticEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorSelect(e.currentTarget),
    onMouseUp: (e: React.SyntheticEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorSelect(e.currentTarget),
    onKeyUp: (e: React.SyntheticEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorSelect(e.currentTarget),
  };

  return (
    <div ref={rootRef} className="fixed inset-0 z-[2147483000] flex items-end justify-center" role="dialog" aria-modal="true" aria-label="On-screen keyboard" data-testid="virtual-keyboard">
      <button type="button" aria-label="Close keyboard backdrop" className="absolute inset-0 bg-black/50" onClick={cancel} />
      <div
        ref={panelRef}
        className="relative mb-2 w-full max-w-[48rem] rounded-2xl border border-slate-700 bg-slate-800 p-3 shadow-2xl"
        onMouseDown={keepFocus}
        onPointerDown={(e) => {
          if (e.target === e.currentTarget) e.preventDefault();
        }}
      >
        <button
          type="button"
          aria-label="Close keyboard"
          className="absolute -right-3 -top-3 flex h-11 w-11 items-center justify-center rounded-full bg-slate-600 text-xl text-white"
          onMouseDown={keepFocus}
          onClick={cancel}
        >
          ×
        </button>
        {/* Which field the keys type into, as its page names it. */}
        <p className="mb-1 truncate text-sm font-semibold text-slate-200" data-testid="vk-label">
          {label}
        </p>
        <div className="mb-2 flex items-center gap-2">
          {isTextArea ? (
            <textarea ref={mirrorRef} rows={2} {...mirrorProps} />
          ) : (
            <input
              ref={mirrorRef}
              type={mirrorType}
              {...mirrorProps}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  confirm();
                }
              }}
            />
          )}
          {isPassword && (
            <button
              type="button"
              aria-label={showPassword ? "Hide password" : "Show password"}
              className="flex h-12 w-12 shrink-0 items-center justify-center rounded-lg bg-slate-700 text-white"
              onMouseDown={keepFocus}
              onClick={() => {
                setShowPassword((v) => !v);
                mirrorRef.current?.focus({ preventScroll: true });
              }}
            >
              {showPassword ? <FaEyeSlash /> : <FaEye />}
            </button>
          )}
          <button
            type="button"
            data-key="Clear"
            className="h-12 min-w-16 shrink-0 rounded-lg bg-slate-700 px-3 text-base font-semibold text-white active:bg-slate-600 disabled:opacity-50"
            disabled={state.text === ""}
            onMouseDown={keepFocus}
            onPointerDown={keepFocus}
            onClick={() => press("Clear")}
          >
            Clear
          </button>
        </div>
        {KEYBOARD_LAYOUTS[layout].map((row, index) => (
          <div key={`${layout}-${index}`} className="mb-2 flex gap-2">
            {row.map((key) => {
              const keyLabel = layout === "letters" && shift && /^[a-z]$/.test(key) ? key.toUpperCase() : key;
              const confirmKey = key === "Confirm";
              const shiftOn = key === "⇧" && shift && layout === "letters";
              return (
                <button
                  key={key}
                  type="button"
                  data-key={key}
                  aria-label={KEY_NAMES[key]}
                  aria-pressed={key === "⇧" ? shiftOn : undefined}
                  style={{ flexGrow: keyWidthUnits(key), flexBasis: 0 }}
                  className={`h-12 rounded-lg text-lg font-semibold text-white ${
                    confirmKey ? "bg-gradient-to-r from-green-700 to-blue-700" : shiftOn ? "bg-blue-600" : "bg-slate-700 active:bg-slate-600"
                  }`}
                  onMouseDown={keepFocus}
                  onPointerDown={keepFocus}
                  onClick={() => press(key)}
                >
                  {keyLabel}
                </button>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}
