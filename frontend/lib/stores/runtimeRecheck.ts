import type { QueryClient } from "@tanstack/react-query";
import { AreKeysEqual } from "../queryClient";
import type { DesktopExtrasStatus } from "../records";

const FIRST_MS = 3_000;
const LONGEST_MS = 60_000;

/**
 * How long until the check is asked again: never while the runtime is there. Without the setup marker
 * only a set-up can change the answer, and its end is heard (useRuntimeStateRefresh): not asked again.
 * A runtime set up whose folder is gone may be put back by hand, which sends no event: 3 s at first,
 * doubling to a minute as the same answer comes back (each ask wakes the whole program). At 3 s while
 * a refused start shows.
 */
function runtimeRecheckDelay(check: DesktopExtrasStatus | undefined, streak: number, refusalShown: boolean): number | false {
  if (check?.installed !== false) return false;
  if (refusalShown) return FIRST_MS;
  if ((check.missing ?? []).includes("setup marker")) return false;
  return Math.min(LONGEST_MS, FIRST_MS * 2 ** Math.max(0, Math.min(streak, 16) - 1));
}

/** The same answer twice: a re-check that finds it changes nothing on the page. */
function sameRuntimeCheck(a: DesktopExtrasStatus | undefined, b: DesktopExtrasStatus): boolean {
  return !!a && a.installed === b.installed && JSON.stringify(a.missing ?? []) === JSON.stringify(b.missing ?? []);
}

export interface RuntimeRecheckParts {
  client: QueryClient;
  key: readonly unknown[];
  /** Asks the back end for the check. */
  ask: () => Promise<DesktopExtrasStatus>;
  /** False while the page is hidden: nothing is asked then. */
  isFocused: () => boolean;
}

/**
 * The timed re-check of a missing runtime, one for the whole page however many parts show the answer.
 * It asks the back end itself and touches the cache only when the answer changed: an unchanged answer
 * through the query would also wake every part's own timer and write the persisted cache anew, a burst
 * of work per ask. While any part holds it, each new answer in the cache (the query's own read, a
 * set-up's end, the start-up router's) sets the next wait from it.
 */
export class RuntimeRecheck {
  // Missing answers in a row that said the same; a changed answer starts the back-off again.
  private streak = 0;
  // Pages that show a start refused for a missing runtime: while one does, its return is looked for at
  // the first pace, so the refusal goes soon after the runtime is back.
  private refusals = 0;
  private users = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private stopWatch: (() => void) | undefined;

  constructor(private readonly parts: RuntimeRecheckParts) {}

  /** An answer read through the query: counted into the back-off before it reaches the cache. */
  note(check: DesktopExtrasStatus): void {
    const before = this.current();
    const same = before?.installed === false && JSON.stringify(before.missing ?? []) === JSON.stringify(check.missing ?? []);
    this.streak = check.installed !== false ? 0 : same ? this.streak + 1 : 1;
  }

  /** A part that shows the answer; the returned function lets it go. */
  retain(): () => void {
    if (this.users++ === 0) {
      this.stopWatch = this.parts.client.getQueryCache().subscribe((event) => {
        if (event.type === "updated" && event.action.type === "success" && AreKeysEqual(event.query.queryKey, this.parts.key)) this.schedule();
      });
      this.schedule();
    }
    return () => {
      if (--this.users > 0) return;
      this.stopWatch?.();
      this.stopWatch = undefined;
      this.schedule();
    };
  }

  /** A refused start on screen until the returned function is called: asked at the first pace. */
  holdRefusal(): () => void {
    this.refusals += 1;
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.refusals -= 1;
    };
  }

  private current(): DesktopExtrasStatus | undefined {
    return this.parts.client.getQueryData<DesktopExtrasStatus>(this.parts.key);
  }

  private schedule(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    if (this.users === 0) return;
    const delay = runtimeRecheckDelay(this.current(), this.streak, this.refusals > 0);
    if (delay !== false) this.timer = setTimeout(() => void this.askNow(), delay);
  }

  private async askNow(): Promise<void> {
    this.timer = undefined;
    // A hidden page is not asked for (as the query's own timer would not); its return reads the check.
    if (!this.parts.isFocused()) return this.schedule();
    let check: DesktopExtrasStatus;
    try {
      check = await this.parts.ask();
    } catch {
      // A failed check says nothing either way: asked again at the same pace.
      this.schedule();
      return;
    }
    if (this.users === 0) return;
    this.note(check);
    if (sameRuntimeCheck(this.current(), check)) this.schedule();
    // A changed answer goes to the cache, whose update sets the next wait.
    else this.parts.client.setQueryData(this.parts.key, check);
  }
}
