"use client";
import { useRouter } from "next/navigation";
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
}) {
  const router = useRouter();
  return (
    <button type="button" className={className} title={tooltip} onClick={() => safeNavigate(router, href)} {...rest}>
      {children}
    </button>
  );
}
