import { useSyncExternalStore } from "react";

const never = () => () => undefined;

/**
 * False while the page's HTML is hydrated, true from the next render on: what a render draws from
 * data that may already be in memory before hydration (and was not in the HTML) waits for it.
 */
export function useHydrated(): boolean {
  return useSyncExternalStore(
    never,
    () => true,
    () => false,
  );
}
