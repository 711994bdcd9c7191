"use client";
import type { ReactNode } from "react";
import { FaChevronDown, FaChevronRight } from "react-icons/fa6";

export const inputClass = "mt-1 w-full rounded-lg border border-slate-600 bg-slate-900 px-3 py-2 text-white";

export function CollapsibleSection({ title, description, open, onToggle, children, id }: { title: string; description: string; open: boolean; onToggle: () => void; children: ReactNode; id?: string }) {
  return (
    <section id={id} className="rounded-2xl border border-slate-700 bg-slate-850">
      <button type="button" className="flex w-full items-center gap-3 p-4 text-left" onClick={onToggle} aria-expanded={open}>
        {open ? <FaChevronDown /> : <FaChevronRight />}
        <span>
          <span className="block font-semibold">{title}</span>
          <span className="block text-sm text-slate-400">{description}</span>
        </span>
      </button>
      {open && <div className="border-t border-slate-700 p-4">{children}</div>}
    </section>
  );
}
