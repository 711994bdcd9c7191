import { describe, expect, it } from "vitest";
import { waitFor, harnessForFile } from "../support/browser";

const h = harnessForFile();

type Page = import("playwright-core").Page;

// What the user reads of an element's text: the boxes of the characters on its first line, left to
// right. A right-to-left override that got through shows as boxes going the other way.
async function readsInOrder(page: Page, selector: string): Promise<{ text: string; isolated: boolean; inOrder: boolean }> {
  return page.locator(selector).first().evaluate((el) => {
    const node = el.firstChild;
    if (!(node instanceof Text)) return { text: el.textContent ?? "", isolated: false, inOrder: false };
    const boxes: DOMRect[] = [];
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      boxes.push(range.getBoundingClientRect());
    }
    const line = boxes.filter((b) => Math.abs(b.top - boxes[0].top) < 2);
    return {
      text: node.data,
      isolated: el.localName === "bdi" && getComputedStyle(el).unicodeBidi === "isolate",
      inOrder: line.length > 3 && line.every((b, i) => i === 0 || b.left > line[i - 1].left),
    };
  });
}

const SERVER_SAYS = "Account locked for \u202Etxt.exe\u202C 5 minutes";
const SHOWN = "Account locked for txt.exe 5 minutes";

describe("text from a server or a peer", () => {
  it("a sign-in error with a right-to-left override reads as sent, isolated, in the form and the notice", async () => {
    const { page, shell } = await h.newPage({
      scenario: { desktop_login_via_studio: { value: { status: 400, body: { error: { message: SERVER_SAYS } } } } },
    });
    await page.goto(`${h.server.url}/desktop/account/`);
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.getByPlaceholder("Email").fill("a@b.c");
    await page.getByPlaceholder("********").fill("x");
    await page.getByRole("button", { name: "Sign in" }).click();
    await waitFor(() => shell.callsOf("desktop_login_via_studio").length === 1, "the sign-in");
    await page.locator("form [role=alert] bdi").waitFor();
    expect(await readsInOrder(page, "form [role=alert] bdi")).toEqual({ text: SHOWN, isolated: true, inOrder: true });
    // The same text shown as it came reads turned round: what the check above would have caught.
    await page.evaluate((text) => {
      const raw = document.createElement("p");
      raw.id = "as-it-came";
      raw.textContent = text;
      document.body.append(raw);
    }, SERVER_SAYS);
    expect((await readsInOrder(page, "#as-it-came")).inOrder).toBe(false);
    await page.locator(".Toastify__toast bdi").first().waitFor();
    expect(await readsInOrder(page, ".Toastify__toast bdi")).toEqual({ text: SHOWN, isolated: true, inOrder: true });
    await page.close();
  });

  it("on the kiosk, a network's name and the back end's error read as sent, isolated", async () => {
    const kiosk = { get_app_mode: { value: true }, get_system_info: { value: { ip_address: "10.0.0.7", temperature: "Unknown", battery_data: null } } };
    const { page } = await h.newPage({
      scenario: {
        ...kiosk,
        scan_wifi_networks: { value: [{ ssid: "cafe \u202Egnp.free\u202C wifi", signal_strength: 70, security: "WPA2" }] },
        get_current_wifi_connection: { value: null },
        connect_to_wifi: { error: `Connection failed: ${SERVER_SAYS}` },
      },
    });
    await page.goto(`${h.server.url}/kiosk/`);
    await page.getByLabel("WiFi Settings").click();
    await page.getByText("1 network found").waitFor();
    expect(await readsInOrder(page, "[data-testid='wifi-list'] bdi")).toEqual({ text: "cafe gnp.free wifi", isolated: true, inOrder: true });
    await page.getByRole("button", { name: /cafe/ }).click();
    await page.getByPlaceholder("Enter WiFi password").click();
    await page.locator("[data-vk-mirror='true']").fill("wrong-pass");
    await page.locator("[data-key='Confirm']").click();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByText(SHOWN, { exact: false }).first().waitFor();
    const shown = await page.getByRole("dialog").locator("bdi", { hasText: "Connection failed" }).first().evaluate((el) => el.textContent);
    expect(shown).toBe(`Connection failed: ${SHOWN}`);
    expect(await readsInOrder(page, "[role=dialog] bdi:has-text('Connection failed')")).toMatchObject({ isolated: true, inOrder: true });
    await page.close();
  });
});
