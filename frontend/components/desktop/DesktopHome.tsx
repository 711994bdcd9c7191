"use client";
import { FaDiscord } from "react-icons/fa6";
import LinkButton from "@/components/LinkButton";
import { openUrl } from "@/lib/commands";
import { DISCORD_URL, STORE_URL } from "@/lib/settings";

export default function DesktopHome() {
  const open = (url: string) => void openUrl(url).catch((e) => console.error("Failed to open link:", e));
  return (
    <div className="space-y-4 p-8 text-white">
      <div className="rounded-2xl border border-slate-800 bg-slate-900 p-6">
        <div className="flex items-center gap-4">
          <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={64} height={64} />
          <div>
            <h1 className="text-3xl font-bold">Welcome back!</h1>
            <p className="text-slate-300">Everything you need to manage your Tandrell, in one place.</p>
          </div>
        </div>
        <div className="mt-5 flex gap-3">
          <LinkButton href="/desktop/robot" className="rounded-lg bg-gradient-to-r from-red-700 via-orange-700 to-amber-700 px-5 py-2 font-semibold text-white hover:from-red-800 hover:via-orange-800 hover:to-amber-800">
            Go to Robots
          </LinkButton>
          <button type="button" className="rounded-lg border border-slate-500 px-5 py-2" onClick={() => open(STORE_URL)}>
            Visit the Store
          </button>
        </div>
      </div>
      <div className="rounded-2xl border border-slate-800 bg-slate-900 p-6">
        <p className="text-xs uppercase tracking-wide text-slate-400">Get Started</p>
        <p className="mt-1 text-slate-300">Need help? Join our support Discord to ask questions, get setup guidance, and hear back from the team and community.</p>
        <button type="button" className="mt-4 flex items-center gap-2 rounded-lg bg-[#5865F2] px-5 py-2 font-semibold hover:bg-[#4f5ae6]" onClick={() => open(DISCORD_URL)}>
          <FaDiscord /> Join Support Discord
        </button>
      </div>
    </div>
  );
}
