"use client";
import type { ReactNode } from "react";
import LinkButton from "@/components/LinkButton";

export const SETTINGS_CARD = "rounded-2xl border border-slate-800 bg-slate-900 p-5";

/** A settings hub's card: a title, a line on what is behind it, and the button that opens it. */
export default function SettingsLinkCard(props: { title: string; text: string; textClassName: string; href: string; buttonClassName: string; label: string; children?: ReactNode }) {
  return (
    <div className={SETTINGS_CARD}>
      <h2 className="text-lg font-semibold">{props.title}</h2>
      <p className={props.textClassName}>{props.text}</p>
      <LinkButton href={props.href} className={`mt-3 rounded-lg ${props.buttonClassName}`}>
        {props.label}
      </LinkButton>
      {props.children}
    </div>
  );
}
