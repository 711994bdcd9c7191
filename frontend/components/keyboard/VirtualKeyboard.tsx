"use client";
import { useVirtualKeyboard, type EditableField } from "./VirtualKeyboardProvider";
import { keyboardActions, useKeyboardField } from "./useKeyboardField";
import { ClearKey, KeyRows, PasswordToggle, keepFocus } from "./keyboardParts";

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

export default function VirtualKeyboard({ enabled }: { enabled: boolean }) {
  const { isOpen, activeEditable, close, closeToField } = useVirtualKeyboard();
  const visible = enabled && isOpen && activeEditable !== null;
  const kb = useKeyboardField(visible, activeEditable);
  const { state, showPassword, mirrorRef } = kb;

  if (!visible || !activeEditable) return null;

  const isTextArea = activeEditable instanceof HTMLTextAreaElement;
  const fieldType = isTextArea ? "" : (activeEditable.getAttribute("type") ?? "text").toLowerCase();
  const isPassword = fieldType === "password";
  const mirrorType = isPassword ? (showPassword ? "text" : "password") : fieldType === "email" || fieldType === "number" ? "text" : fieldType || "text";

  const { confirm, cancel, press, onMirrorChange, onMirrorSelect } = keyboardActions(kb, activeEditable, close, closeToField);
  const label = fieldLabel(activeEditable);
  const mirrorProps = {
    "data-vk-mirror": "true",
    "aria-label": fieldName(activeEditable),
    placeholder: "Type…",
    value: state.text,
    className: "w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 font-mono text-lg text-white outline-none short:py-1 short:text-base",
    onChange: (e: React.ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorChange(e.currentTarget),
    onSelect: (e: React.SyntheticEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorSelect(e.currentTarget),
    onMouseUp: (e: React.SyntheticEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorSelect(e.currentTarget),
    onKeyUp: (e: React.SyntheticEvent<HTMLInputElement | HTMLTextAreaElement>) => onMirrorSelect(e.currentTarget),
  };

  return (
    // The panel keeps 12 px from the screen's edges, where its close button overhangs it; on a short
    // screen (200 %) its keys shrink so the whole panel fits, and one taller still scrolls from its top
    // rather than losing it above the screen.
    <div ref={kb.rootRef} className="fixed inset-0 z-[2147483000] flex flex-col items-center overflow-y-auto pt-3" role="dialog" aria-modal="true" aria-label="On-screen keyboard" data-testid="virtual-keyboard">
      <button type="button" aria-label="Close keyboard backdrop" className="fixed inset-0 bg-black/50" onClick={cancel} />
      <div
        ref={kb.panelRef}
        className="relative mx-3 mb-2 mt-auto w-[calc(100%-1.5rem)] max-w-[48rem] shrink-0 rounded-2xl border border-slate-700 bg-slate-800 p-3 shadow-2xl short:mb-1 short:p-2"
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
        {/* Which field the keys type into, as its page names it; on a screen too short for it, said to a
            screen reader only (the keyboard's copy of the field carries the name too), and the field's
            row leaves the close button its corner. */}
        <p className="mb-1 truncate text-sm font-semibold text-slate-200 short:sr-only" data-testid="vk-label">
          {label}
        </p>
        <div className="mb-2 flex items-center gap-2 short:mb-1 short:pr-8">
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
            <PasswordToggle
              shown={showPassword}
              onToggle={() => {
                kb.setShowPassword((v) => !v);
                mirrorRef.current?.focus({ preventScroll: true });
              }}
            />
          )}
          <ClearKey empty={state.text === ""} onPress={() => press("Clear")} />
        </div>
        <KeyRows layout={kb.layout} shift={kb.shift} onPress={press} />
      </div>
    </div>
  );
}
