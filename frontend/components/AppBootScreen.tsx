import { BOOT_LOGO } from "./bootLogo";
import Spinner from "./Spinner";

// Shown before the page's style sheet may have loaded: the card carries its own look inline, so it
// never flashes unstyled, and its logo is inline too.
const SCREEN = { position: "fixed", inset: 0, display: "flex", alignItems: "center", justifyContent: "center", background: "#0f172a", fontFamily: "system-ui, sans-serif" } as const;
const CARD = {
  display: "flex",
  flexDirection: "column",
  alignItems: "center",
  gap: 16,
  borderRadius: 16,
  border: "1px solid #334155",
  background: "#152034",
  padding: "32px 40px",
  boxShadow: "0 20px 25px -5px rgba(0,0,0,0.3)",
} as const;

/** The card the app shows while it starts or switches mode. */
export function BootCard({ title, message, testId, logoSize = 88 }: { title: string; message: string; testId: string; logoSize?: number }) {
  return (
    <div style={SCREEN} data-testid={testId}>
      <div style={CARD} data-testid="boot-card">
        <img src={BOOT_LOGO} alt="Tandrell Logo" width={logoSize} height={logoSize} style={{ filter: "drop-shadow(0 0px 4px #fb923c66)" }} />
        <h1 style={{ margin: 0, fontSize: 24, lineHeight: "32px", fontWeight: 700, color: "#ffffff", textAlign: "center" }}>{title}</h1>
        <p style={{ margin: 0, color: "#cbd5e1", textAlign: "center" }}>{message}</p>
        <Spinner color="yellow" />
      </div>
    </div>
  );
}

export default function AppBootScreen({ message = "Starting Pelmor Studio..." }: { message?: string }) {
  return <BootCard title="Pelmor Studio" message={message} testId="boot-screen" />;
}
