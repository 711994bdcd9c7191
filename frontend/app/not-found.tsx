import type { Metadata } from "next";

export const metadata: Metadata = {
  title: "404: This page could not be found.",
  robots: { index: false },
};

export default function NotFound() {
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-2">
      <h1 className="text-6xl font-bold">404</h1>
      <p className="text-slate-300">This page could not be found.</p>
      {/* A plain link: works in both modes, the start-up router sends it on from "/". */}
      <a href="/" className="mt-4 rounded-lg bg-orange-700 px-5 py-2 font-semibold text-white hover:bg-orange-800">
        Back to Pelmor Studio
      </a>
    </div>
  );
}
