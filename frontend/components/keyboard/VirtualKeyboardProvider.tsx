"use client";
import { usePathname } from "next/navigation";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

export type EditableField = HTMLInputElement | HTMLTextAreaElement;

// Only fields that take typed text; checkboxes, ranges and buttons built as inputs are left alone.
const TEXT_INPUT_TYPES = new Set(["text", "password", "search", "url", "tel", "email", "number", ""]);

export function isEditableField(el: EventTarget | null): el is EditableField {
  if (!(el instanceof HTMLElement)) return false;
  if (el.getAttribute("data-vk-mirror") === "true") return false;
  if (el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return TEXT_INPUT_TYPES.has((el.getAttribute("type") ?? "").toLowerCase());
  return false;
}

function caretToEnd(el: EditableField) {
  try {
    const end = el.value.length;
    el.setSelectionRange(end, end);
  } catch {
    // some input types have no selection
  }
}

interface VirtualKeyboardValue {
  isOpen: boolean;
  activeEditable: EditableField | null;
  close: () => void;
  /** Closes the keyboard and puts focus back on its field, which does not open it again. */
  closeToField: () => void;
}

const VirtualKeyboardContext = createContext<VirtualKeyboardValue>({ isOpen: false, activeEditable: null, close: () => undefined, closeToField: () => undefined });

export function VirtualKeyboardProvider({ children }: { children: ReactNode }) {
  const [isOpen, setIsOpen] = useState(false);
  const [activeEditable, setActiveEditable] = useState<EditableField | null>(null);
  const lastFocused = useRef<EditableField | null>(null);
  const openRef = useRef(false);
  const openingRef = useRef(false);
  // The field focus goes back to as the keyboard closes: its focus opens nothing.
  const returning = useRef<EditableField | null>(null);
  // The keyboard only exists on kiosk pages; elsewhere focus is left alone (no caret moves).
  const pathname = usePathname() ?? "/";
  const kioskPath = pathname.startsWith("/kiosk");

  useEffect(() => {
    if (!kioskPath) {
      openRef.current = false;
      setIsOpen(false);
      return;
    }
    const onFocusIn = (event: FocusEvent) => {
      const target = event.target;
      if (!isEditableField(target)) return;
      if (returning.current === target) {
        returning.current = null;
        return;
      }
      lastFocused.current = target;
      setActiveEditable(target);
      if (openRef.current || openingRef.current) return;
      openingRef.current = true;
      window.setTimeout(() => {
        openingRef.current = false;
        openRef.current = true;
        setIsOpen(true);
        window.setTimeout(() => {
          const last = lastFocused.current;
          if (last && document.contains(last)) {
            last.focus({ preventScroll: true });
            caretToEnd(last);
          }
        }, 0);
      }, 0);
    };
    // A touch on the field that already has focus (focus came back to it) opens the keyboard again.
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target;
      if (!isEditableField(target) || document.activeElement !== target || openRef.current) return;
      target.blur();
    };
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("pointerdown", onPointerDown, true);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("pointerdown", onPointerDown, true);
    };
  }, [kioskPath]);

  const close = useCallback(() => {
    openRef.current = false;
    setIsOpen(false);
  }, []);
  const closeToField = useCallback(() => {
    close();
    const field = lastFocused.current;
    if (!field || !field.isConnected) return;
    returning.current = field;
    field.focus({ preventScroll: true });
    // Focus that did not move (the field had it already) sends no focus event to take it back.
    if (returning.current === field && document.activeElement === field) window.setTimeout(() => (returning.current = null), 0);
  }, [close]);

  // The keyboard types into its field: when the field leaves the page (its dialog closed), so does
  // the keyboard, and nothing is typed into a field no one sees.
  useEffect(() => {
    if (!isOpen || !activeEditable) return;
    const gone = () => {
      if (activeEditable.isConnected) return;
      lastFocused.current = null;
      setActiveEditable(null);
      close();
    };
    const watcher = new MutationObserver(gone);
    watcher.observe(document.body, { childList: true, subtree: true });
    gone();
    return () => watcher.disconnect();
  }, [isOpen, activeEditable, close]);

  const value = useMemo(() => ({ isOpen, activeEditable, close, closeToField }), [isOpen, activeEditable, close, closeToField]);
  return <VirtualKeyboardContext.Provider value={value}>{children}</VirtualKeyboardContext.Provider>;
}

export function useVirtualKeyboard(): VirtualKeyboardValue {
  return useContext(VirtualKeyboardContext);
}
