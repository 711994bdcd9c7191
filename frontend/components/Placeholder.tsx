export default function Placeholder({ title, text }: { title: string; text?: string }) {
  return (
    <div className="p-8">
      <h1 className="text-2xl font-bold text-white">{title}</h1>
      {text && <p className="mt-2 text-slate-400">{text}</p>}
    </div>
  );
}
