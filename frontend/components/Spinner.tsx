const COLOURS: Record<string, string> = {
  white: "#ffffff",
  yellow: "#facc15",
  green: "#22c55e",
  blue: "#3b82f6",
  sky: "#0ea5e9",
  red: "#ef4444",
  orange: "#f97316",
  purple: "#a855f7",
  black: "#000000",
};

export type SpinnerColour = keyof typeof COLOURS;

export default function Spinner({ color = "white", width = 20, height = 20 }: { color?: SpinnerColour; width?: number; height?: number }) {
  const stroke = COLOURS[color] ?? COLOURS.white;
  return (
    <svg role="status" aria-label="Loading" className="animate-spin" width={width} height={height} viewBox="0 0 24 24" fill="none">
      <circle cx="12" cy="12" r="10" stroke={stroke} strokeOpacity="0.25" strokeWidth="4" />
      <path d="M22 12a10 10 0 0 0-10-10" stroke={stroke} strokeWidth="4" strokeLinecap="round" />
    </svg>
  );
}
