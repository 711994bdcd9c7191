// The system's own words where a page chooses among them: the sign-in failure by status first, the
// password as it reaches the log file, and the kiosk's address when there is none.
import { describe, expect, it } from "vitest";
import { formatLogMessage } from "@/lib/logger";
import { ipAddressText } from "@/lib/stores/systemInfo";
import { maskForLog, studioFailureText } from "@/lib/studioAuth";

const REJECTED = "Studio rejected the desktop login request. Check the Studio auth proxy configuration and try again.";
const NOT_FOUND = "Studio sign-in endpoint was not found. Check the configured Studio website URL and try again.";

// As the account page logs a failed sign-in: the masked request among the other fields.
const loggedRequest = (password: string) => formatLogMessage(["[desktop-account] studio credentials login failed", { request: maskForLog({ email: "a@b.c", password, provider: 0 }) }]);

describe("fixed words", () => {
  it.each([
    ["a 401 with a message and a code", () => studioFailureText({ status: 401, code: "invalid_credentials", message: "Invalid email or password.", body: { error: { message: "Invalid email or password." } } }), REJECTED],
    ["a 404 with a code", () => studioFailureText({ status: 404, code: "account_not_found", message: "x" }), NOT_FOUND],
    ["a 400 with a known code", () => studioFailureText({ status: 400, code: "invalid_credentials", message: "x" }), "Invalid email or password."],
    ["a 400 with only a message", () => studioFailureText({ status: 400, code: null, message: "Bad request." }), "Bad request."],
    ["a password of 20 characters in the log file", () => loggedRequest("p".repeat(20)), `[desktop-account] studio credentials login failed {"request":{"email":"a@b.c","password":"${"*".repeat(12)}","provider":0}}`],
    ["a password of 5 characters in the log file", () => loggedRequest("abcde"), `[desktop-account] studio credentials login failed {"request":{"email":"a@b.c","password":"*****","provider":0}}`],
    ["a password never masked before reaching the log file", () => formatLogMessage([{ password: "hunter22" }]), '{"password":"***"}'],
    ["the top bar with no address", () => ipAddressText(""), "Disconnected"],
    ["the top bar with an unknown address", () => ipAddressText("UNKNOWN"), "Disconnected"],
  ])("%s", (_what, text, want) => {
    expect(text()).toBe(want);
  });
});
