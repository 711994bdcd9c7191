"use client";
import type { ReactNode } from "react";
import { FaArrowLeft, FaCheck } from "react-icons/fa6";
import LinkButton from "@/components/LinkButton";
import Spinner from "@/components/Spinner";

export type EnvironmentOption<E extends string> = { value: E; title: string; description: string };

// The heading of a developer settings page (desktop or kiosk) with its way back.
export function DeveloperSettingsHeader({
  area,
  summary,
  backHref,
  backClassName,
}: {
  area: string;
  summary: string;
  backHref: string;
  backClassName: string;
}) {
  return (
    <div>
      <p className="text-xs uppercase tracking-wide text-slate-400">{area}</p>
      <h1 className="text-2xl font-bold">Developer Settings</h1>
      <p className="text-slate-300">{summary}</p>
      <LinkButton href={backHref} className={`mt-3 flex items-center gap-2 rounded-lg border border-slate-600 ${backClassName}`}>
        <FaArrowLeft /> Back to Settings
      </LinkButton>
    </div>
  );
}

// The environment card: the choices once loaded, then `children` (the caller's fields and preview),
// and the load failure.
export function EnvironmentCard<E extends string>({
  summary,
  loading,
  failed,
  options,
  selected,
  disabled,
  selectedClassName,
  onPick,
  children,
}: {
  summary: string;
  loading: boolean;
  failed: boolean;
  options: EnvironmentOption<E>[];
  selected: E;
  disabled: boolean;
  selectedClassName: string;
  onPick: (value: E) => void;
  children?: ReactNode;
}) {
  return (
    <div className="rounded-2xl border border-slate-800 bg-slate-900 p-5">
      <h2 className="text-lg font-semibold">Environment</h2>
      <p className="mb-3 text-slate-300">{summary}</p>
      {loading ? (
        <p className="flex items-center gap-2">
          <Spinner /> Loading developer settings...
        </p>
      ) : (
        <div className="grid gap-3 md:grid-cols-3">
          {options.map((o) => (
            <button
              key={o.value}
              type="button"
              disabled={disabled}
              aria-pressed={selected === o.value}
              className={`rounded-xl border p-4 text-left ${selected === o.value ? selectedClassName : "border-slate-700"}`}
              onClick={() => onPick(o.value)}
            >
              <span className="flex items-center justify-between font-semibold">
                {o.title} {selected === o.value && <FaCheck className="text-amber-400" />}
              </span>
              <span className="mt-1 block text-sm text-slate-400">{o.description}</span>
            </button>
          ))}
        </div>
      )}
      {children}
      {failed && <p className="mt-2 text-red-400">Failed to load environment settings.</p>}
    </div>
  );
}
