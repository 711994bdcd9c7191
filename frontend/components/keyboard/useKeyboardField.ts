"use client";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { LAYOUT_SWITCHES, TEXT_KEYS, backspace, initialLayout, insertText, typeCharacter, type KeyboardLayoutName, type TextState } from "@/lib/keyboardEdit";
import { keepTabInside } from "@/components/common/useDialogFocus";
import type { EditableField } from "./VirtualKeyboardProvider";

export function readSelection(el: EditableField): { start: number; end: number } {
  try {
    const start = el.selectionStart;
    const end = el.selectionEnd;
    if (start === null || end === null) return { start: el.value.length, end: el.value.length };
    return { start, end };
  } catch {
    return { start: el.value.length, end: el.value.length };
  }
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

export function trySetSelection(el: EditableField | null, start: number, end: number) {
  if (!el) return;
  try {
    el.setSelectionRange(start, end);
  } catch {
    // email and number fields have no selection
  }
}

// A modal dialog's keys: Tab stays inside, Escape closes (as the close button does). Taken on the
// window before any dialog underneath sees them on the document.
function useModalKeys(visible: boolean, rootRef: React.RefObject<HTMLDivElement | null>, cancelRef: React.RefObject<() => void>) {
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
  }, [visible, rootRef, cancelRef]);
}

// Writes the text into the page's field as typing would, so its own handlers see it.
function useFieldWriter() {
  const writing = useRef(false);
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
  return { writing, writeField };
}

// The keyboard's copy of the field it types into, kept in step both ways while it is open.
export function useKeyboardField(visible: boolean, activeEditable: EditableField | null) {
  const [shift, setShift] = useState(false);
  const [layout, setLayout] = useState<KeyboardLayoutName>("letters");
  const [state, setState] = useState<TextState>({ text: "", start: 0, end: 0 });
  const [showPassword, setShowPassword] = useState(false);
  const mirrorRef = useRef<HTMLInputElement & HTMLTextAreaElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const rootRef = useRef<HTMLDivElement>(null);
  const cancelRef = useRef<() => void>(() => undefined);
  const { writing, writeField } = useFieldWriter();
  const snapshot = useRef<TextState | null>(null);
  const committed = useRef(false);
  const stateRef = useRef(state);
  stateRef.current = state;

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
  }, [visible, activeEditable, writing]);

  // The field stays in sight above the keyboard while it is open.
  useLayoutEffect(() => {
    if (!visible || !activeEditable || !panelRef.current) return;
    return keepFieldInView(activeEditable, panelRef.current.getBoundingClientRect().top);
  }, [visible, activeEditable]);

  useModalKeys(visible, rootRef, cancelRef);

  // Keep the mirror's selection on the stored one.
  useEffect(() => {
    if (!visible) return;
    trySetSelection(mirrorRef.current, state.start, state.end);
  }, [visible, state]);

  return { shift, setShift, layout, setLayout, state, setState, showPassword, setShowPassword, mirrorRef, panelRef, rootRef, cancelRef, writeField, snapshot, committed, stateRef };
}

type Keyboard = ReturnType<typeof useKeyboardField>;

// What each key and each edit of the copy does to the field.
export function keyboardActions(kb: Keyboard, field: EditableField, close: () => void, closeToField: () => void) {
  const { writeField, snapshot, committed, stateRef, mirrorRef, setState, setShift } = kb;
  const focusMirror = () => mirrorRef.current?.focus({ preventScroll: true });
  const apply = (next: TextState) => {
    setState(next);
    writeField(field, next);
    focusMirror();
  };
  const confirm = () => {
    committed.current = true;
    close();
  };
  // A close without Confirm puts back the text the field had when the keyboard opened.
  const restore = () => {
    if (!committed.current && snapshot.current) writeField(field, snapshot.current);
  };
  const cancel = () => {
    restore();
    close();
  };
  // Escape: as the close button, and focus goes back to the field that opened the keyboard.
  kb.cancelRef.current = () => {
    restore();
    closeToField();
  };
  const press = (key: string) => {
    const current = stateRef.current;
    if (key === "Confirm") return confirm();
    if (key === "⇧") {
      setShift((s) => !s);
      focusMirror();
      return;
    }
    if (key in LAYOUT_SWITCHES) {
      kb.setLayout(LAYOUT_SWITCHES[key]);
      setShift(false);
      focusMirror();
      return;
    }
    if (key === "⌫") return apply(backspace(current));
    if (key === "Clear") return apply({ text: "", start: 0, end: 0 });
    if (key === "Space") return apply(insertText(current, " "));
    if (TEXT_KEYS.has(key)) return apply(insertText(current, key));
    const typed = typeCharacter(current, key, kb.shift, kb.layout);
    setShift(typed.shift);
    apply(typed.state);
  };
  const onMirrorChange = (el: HTMLInputElement | HTMLTextAreaElement) => {
    const sel = readSelection(el);
    const next = { text: el.value, start: sel.start, end: sel.end };
    setState(next);
    writeField(field, next);
  };
  const onMirrorSelect = (el: HTMLInputElement | HTMLTextAreaElement) => {
    const sel = readSelection(el);
    if (sel.start === stateRef.current.start && sel.end === stateRef.current.end) return;
    const next = { ...stateRef.current, start: sel.start, end: sel.end };
    setState(next);
    trySetSelection(field, next.start, next.end);
  };
  return { confirm, cancel, press, onMirrorChange, onMirrorSelect };
}
