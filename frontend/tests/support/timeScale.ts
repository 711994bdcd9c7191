import { availableParallelism } from "node:os";

/**
 * How much longer the waits of the browser tests may take than on a quiet machine. A machine with
 * fewer than four cores, busy with builds beside the tests, draws pages several times slower; the
 * deadlines grow with it, never what a test checks. PELMOR_TEST_TIME_SCALE sets it outright.
 */
export const TIME_SCALE = Number(process.env.PELMOR_TEST_TIME_SCALE) || (availableParallelism() < 4 ? 3 : 1);

export const scaled = (ms: number): number => ms * TIME_SCALE;
