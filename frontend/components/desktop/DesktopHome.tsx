"use client";
import LinkButton from "@/components/LinkButton";

export default function DesktopHome() {
  return (
    <div className="p-8">
      <h1 className="text-3xl font-bold text-white">Welcome to Pelmor Studio</h1>
      <div className="mt-6 grid max-w-3xl gap-4 md:grid-cols-2">
        <div className="rounded-xl border border-slate-700 bg-slate-800 p-6">
          <h2 className="text-lg font-semibold">Robots</h2>
          <LinkButton href="/desktop/robot" className="mt-4 rounded-lg bg-orange-500 px-4 py-2 font-semibold text-white">
            Go to Robots
          </LinkButton>
        </div>
      </div>
    </div>
  );
}
