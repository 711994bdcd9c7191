// One subscription per page load to the kiosk's events; handlers register and unregister
// without touching the bridge again.
import { listen, type PayloadOf } from "@/lib/commands";

export const KIOSK_EVENTS = ["kiosk-host-start-success", "kiosk-host-stop-success", "kiosk-host-stop-error", "kiosk-manual-drive-shutdown", "kiosk-host-log", "connection-switch-ended"] as const;
export type KioskEvent = (typeof KIOSK_EVENTS)[number];
type Handler<E extends KioskEvent> = (payload: PayloadOf<E>) => void;

// Kept by event name, so a set only ever holds handlers of its own event's payload.
const handlers = new Map<KioskEvent, Set<Handler<KioskEvent>>>();
let subscribed: Promise<void> | null = null;

function subscribe(): Promise<void> {
  if (!subscribed) {
    subscribed = Promise.all(
      KIOSK_EVENTS.map((event) =>
        listen(event, (evt) => {
          const payload = event === "kiosk-host-log" && typeof evt.payload !== "string" ? JSON.stringify(evt.payload) : evt.payload;
          for (const h of [...(handlers.get(event) ?? [])]) h(payload);
        }),
      ),
    ).then(
      () => undefined,
      (error) => console.error("Failed to setup kiosk event listeners:", error),
    );
  }
  return subscribed;
}

export function onKioskEvent<E extends KioskEvent>(event: E, handler: Handler<E>): () => void {
  void subscribe();
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  const held = handler as Handler<KioskEvent>;
  set.add(held);
  return () => {
    set?.delete(held);
  };
}
