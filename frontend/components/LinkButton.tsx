"use client";
import { usePathname, useRouter } from "next/navigation";
import type { ReactNode } from "react";
import { safeNavigate } from "@/lib/navigation";

export default function LinkButton({
  href,
  className,
  tooltip,
  children,
  ...rest
}: {
  href: string;
  className?: string;
  tooltip?: string;
  children: ReactNode;
  "aria-label"?: string;
  "data-active"?: string;
  "aria-current"?: "page";
  "data-testid"?: string;
}) {
  const router = useRouter();
  // A touch screen shows a tooltip on a tap and leaves it over the page: the kiosk names the button instead.
  const kiosk = (usePathname() ?? "").startsWith("/kiosk");
  return (
    <button
      type="button"
      className={className}
      title={kiosk ? undefined : tooltip}
      aria-label={rest["aria-label"] ?? (kiosk ? tooltip : undefined)}
      onClick={() => safeNavigate(router, href)}
      {...rest}
    >
      {children}
    </button>
  );
}
