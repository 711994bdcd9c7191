"use client";
import { FaEye, FaEyeSlash } from "react-icons/fa6";
import { KEYBOARD_LAYOUTS, keyWidthUnits, type KeyboardLayoutName } from "@/lib/keyboardEdit";

// Keys drawn as symbols are named by what they do; keys that show a word keep it first in their name.
const KEY_NAMES: Record<string, string> = {
  "⌫": "Backspace",
  "⇧": "Shift",
  "123": "123, numbers and symbols",
  ABC: "ABC, letters",
  "+=#": "+=#, more symbols",
};

export const keepFocus = (e: React.SyntheticEvent) => e.preventDefault();

export function PasswordToggle({ shown, onToggle }: { shown: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      aria-label={shown ? "Hide password" : "Show password"}
      className="flex h-12 w-12 shrink-0 items-center justify-center rounded-lg bg-slate-700 text-white short:h-9 short:w-10"
      onMouseDown={keepFocus}
      onClick={onToggle}
    >
      {shown ? <FaEyeSlash /> : <FaEye />}
    </button>
  );
}

export function ClearKey({ empty, onPress }: { empty: boolean; onPress: () => void }) {
  return (
    <button
      type="button"
      data-key="Clear"
      className="h-12 min-w-16 shrink-0 rounded-lg bg-slate-700 px-3 text-base font-semibold text-white active:bg-slate-600 disabled:opacity-50 short:h-9"
      disabled={empty}
      onMouseDown={keepFocus}
      onPointerDown={keepFocus}
      onClick={onPress}
    >
      Clear
    </button>
  );
}

function Key({ name, layout, shift, onPress }: { name: string; layout: KeyboardLayoutName; shift: boolean; onPress: (key: string) => void }) {
  const keyLabel = layout === "letters" && shift && /^[a-z]$/.test(name) ? name.toUpperCase() : name;
  const confirmKey = name === "Confirm";
  const shiftOn = name === "⇧" && shift && layout === "letters";
  return (
    <button
      type="button"
      data-key={name}
      aria-label={KEY_NAMES[name]}
      aria-pressed={name === "⇧" ? shiftOn : undefined}
      style={{ flexGrow: keyWidthUnits(name), flexBasis: 0 }}
      className={`h-12 rounded-lg text-lg font-semibold text-white short:h-9 short:text-base ${confirmKey ? "bg-gradient-to-r from-green-700 to-blue-700" : shiftOn ? "bg-blue-600" : "bg-slate-700 active:bg-slate-600"}`}
      onMouseDown={keepFocus}
      onPointerDown={keepFocus}
      onClick={() => onPress(name)}
    >
      {keyLabel}
    </button>
  );
}

export function KeyRows({ layout, shift, onPress }: { layout: KeyboardLayoutName; shift: boolean; onPress: (key: string) => void }) {
  return (
    <>
      {KEYBOARD_LAYOUTS[layout].map((row, index) => (
        <div key={`${layout}-${index}`} className="mb-2 flex gap-2 short:mb-1 short:gap-1">
          {row.map((key) => (
            <Key key={key} name={key} layout={layout} shift={shift} onPress={onPress} />
          ))}
        </div>
      ))}
    </>
  );
}
