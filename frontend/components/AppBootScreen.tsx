import Spinner from "./Spinner";

export default function AppBootScreen({ message = "Starting Pelmor Studio..." }: { message?: string }) {
  return (
    <div className="fixed inset-0 flex items-center justify-center bg-[#0f172a]" data-testid="boot-screen">
      <div className="flex flex-col items-center gap-4 rounded-2xl border border-slate-700 bg-slate-850 px-10 py-8 shadow-xl">
        {/* eslint-disable-next-line @next/next/no-img-element */}
        <img src="/assets/logo/TandrellLogo.png" alt="Tandrell Logo" width={88} height={88} className="logo-glow" />
        <h1 className="text-2xl font-bold text-white">Pelmor Studio</h1>
        <p className="text-slate-300">{message}</p>
        <Spinner color="yellow" />
      </div>
    </div>
  );
}
