"use client";
import { useCallback, useEffect, useRef, useState } from "react";
import { FaEye, FaEyeSlash } from "react-icons/fa6";
import {
  KEYBOARD_LAYOUTS,
  LAYOUT_SWITCHES,
  backspace,
  insertText,
  keyWidthUnits,
  typeCharacter,
  type KeyboardLayoutName,
  type TextState,
} from "@/lib/keyboardEdit";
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

function trySetSelection(el: EditableField | null, start: number, end: number) {
  if (!el) return;
  try {
    el.setSelectionRange(start, end);
  } catch {
    // email and number fields have no selection
  }
}

export default function VirtualKeyboard({ enabled }: { enabled: boolean }) {
  const { isOpen, activeEditable, close } = useVirtualKeyboard();
  const [shift, setShift] = useState(false);
  const [layout, setLayout] = useState<KeyboardLayoutName>("letters");
  const [state, setState] = useState<TextState>({ text: "", start: 0, end: 0 });
  const [showPassword, setShowPassword] = useState(false);
  const mirrorRef = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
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
    if (key === "Space") return apply(insertText(current, " "));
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
    <div className="fixed inset-0 z-[2147483000] flex items-end justify-center" role="dialog" aria-modal="true" aria-label="On-screen keyboard" data-testid="virtual-keyboard">
      <button type="button" aria-label="Close keyboard backdrop" className="absolute inset-0 bg-black/50" onClick={cancel} />
      <div
        className="relative mb-4 w-full max-w-[48rem] rounded-2xl border border-slate-700 bg-slate-800 p-4 shadow-2xl"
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
        <div className="mb-3 flex items-center gap-2">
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
              className="rounded-lg bg-slate-700 p-3 text-white"
              onMouseDown={keepFocus}
              onClick={() => {
                setShowPassword((v) => !v);
                mirrorRef.current?.focus({ preventScroll: true });
              }}
            >
              {showPassword ? <FaEyeSlash /> : <FaEye />}
            </button>
          )}
        </div>
        {KEYBOARD_LAYOUTS[layout].map((row, index) => (
          <div key={`${layout}-${index}`} className="mb-2 flex gap-2">
            {row.map((key) => {
              const label = layout === "letters" && shift && /^[a-z]$/.test(key) ? key.toUpperCase() : key;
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
                  {label}
                </button>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}
