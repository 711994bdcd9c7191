import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { CommandError, settleFrames, waitFor, type FakeShell, type Scenario, type Harness, harnessForFile } from "../support/browser";
import { CONFIG as FULL_CONFIG, FOUND_50, TEMPLATE, robotBackend, toast, controlButton, controlButtonText, openWorkspace, startRecording } from "../support/robotFixtures";

const h = harnessForFile();

const notice = (page: Page, text: string) => toast(page, text).waitFor();

async function openList(scenario: Scenario) {
  const { page, shell } = await h.newPage({ scenario });
  await page.goto(`${h.server.url}/desktop/robot/`);
  await page.getByText("LAN Teleop Connection").waitFor();
  return { page, shell };
}

const TWO_ROBOTS = {
  localIp: "192.168.1.10",
  subnet: "192.168.1.0/24",
  message: null,
  hosts: [
    { ipAddress: "192.168.1.50", hostRunning: true, commandPort: 5555, observationPort: 5556, robotName: "<img src=x onerror=alert(1)>Lab arm", nickname: "tandrell-050", batteryData: null },
    { ipAddress: "192.168.1.51", hostRunning: false, commandPort: 5555, observationPort: 5556, robotName: null, nickname: null, batteryData: null },
  ],
};

describe("robot list and discovery", () => {
  it("discovers two robots, shows them as text and adds one with its default nickname", async () => {
    const backend = robotBackend();
    const { page, shell } = await openList({ ...backend.scenario, discover_lan_robots: { value: TWO_ROBOTS } });
    await page.getByText("No LAN robots added yet.", { exact: false }).waitFor();
    await page.getByRole("button", { name: "Discover", exact: true }).click();
    const found = page.getByTestId("discovered-robot");
    await waitFor(async () => (await found.count()) === 2, "two discovered robots");
    await page.getByText("192.168.1.10 scanning 192.168.1.0/24").waitFor();
    expect(await found.nth(0).textContent()).toContain("<img src=x onerror=alert(1)>Lab arm");
    expect(await page.locator("img[src='x']").count()).toBe(0);
    expect(await found.nth(0).textContent()).toContain("@tandrell-050 on 192.168.1.50.");
    expect(await found.nth(0).textContent()).not.toContain("ZMQ");
    expect(await found.nth(0).textContent()).toContain("Running");
    expect(await found.nth(1).textContent()).toContain("Stopped");
    expect(await found.nth(1).textContent()).toContain("Robot host is stopped right now, but you can still save this LAN address.");
    await found.nth(0).getByRole("button", { name: "Add Robot" }).click();
    await notice(page, "Added tandrell-050 from 192.168.1.50.");
    expect(shell.callsOf("upsert_robot_template")[0].args).toEqual({ robotType: "tandrell", robotName: "Tandrell" });
    expect(shell.callsOf("add_owned_robot")[0].args).toEqual({ request: { robot_id: "tmpl-1", nickname: "tandrell-050" } });
    expect(shell.callsOf("write_remote_config")[0].args).toEqual({
      nickname: "tandrell-050",
      config: { remote_ip: "192.168.1.50", remote_port: "22", left_arm_port: "", right_arm_port: "", keyboard: "tandrell_keyboard", fps: 30, display_data: false, record_rollout_data: true },
    });
    const card = page.getByTestId("robot-card");
    await card.getByText("tandrell-050").waitFor();
    await card.getByText("Online").waitFor();
    await page.close();
  });

  it.each([
    ["the back end's message", "No Tandrell robots answered the broadcast.", "No Tandrell robots answered the broadcast."],
    ["the hint", null, "You can still add the robot manually if you already know its LAN IP address."],
  ])("with no robots shows %s", async (_name, message, text) => {
    const backend = robotBackend();
    const { page } = await openList({ ...backend.scenario, discover_lan_robots: { value: { localIp: "192.168.1.10", subnet: "192.168.1.0/24", hosts: [], message } } });
    await page.getByRole("button", { name: "Discover", exact: true }).click();
    await page.getByText("No robots were detected on this scan.").waitFor();
    await page.getByText(text).waitFor();
    await page.close();
  });

  it("reads every robot's settings in one call and shows each card its own", async () => {
    const backend = robotBackend([
      { id: "r1", nickname: "lab-bot", config: FULL_CONFIG },
      { id: "r2", nickname: "shop-bot", config: { ...FULL_CONFIG, remote_ip: "192.168.1.51" } },
      { id: "r3", nickname: "lost-bot" },
    ]);
    // A robot without a nickname has no settings to read and is not left checking forever.
    backend.robots.push({ owned_robot: { id: "r4", nickname: null as unknown as string, robot_id: TEMPLATE.id }, robot: TEMPLATE });
    const { page, shell } = await openList({ ...backend.scenario, discover_lan_robots: { value: TWO_ROBOTS } });
    const cards = page.getByTestId("robot-card");
    await waitFor(async () => (await cards.count()) === 4, "four cards");
    const shown = async () =>
      Promise.all([0, 1, 2, 3].map(async (i) => [await cards.nth(i).getByTestId("robot-address").textContent(), await cards.nth(i).getByTestId("robot-reachability").textContent()]));
    await waitFor(async () => !(await shown()).some(([, state]) => state === "Checking LAN..."), "every card's reachability");
    expect(await shown()).toEqual([
      ["192.168.1.50", "Online"],
      ["192.168.1.51", "Online"],
      ["IP not configured", "Offline"],
      ["IP not configured", "Offline"],
    ]);
    expect(shell.callsOf("read_remote_config")).toHaveLength(0);
    expect(shell.callsOf("read_remote_config_list").map((c) => c.args)).toEqual([{ nicknames: ["lab-bot", "shop-bot", "lost-bot"] }]);
    expect(shell.callsOf("get_owned_robots")).toHaveLength(1);
    expect(shell.callsOf("discover_lan_robots")).toHaveLength(1);
    await page.close();
  });

  it("shows a card while its settings are read without claiming it has no address", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "lab-bot", config: FULL_CONFIG }]);
    let release = () => {};
    const answered = new Promise<void>((done) => (release = done));
    const { page } = await openList({
      ...backend.scenario,
      discover_lan_robots: { value: TWO_ROBOTS },
      read_remote_config_list: async (args) => {
        await answered;
        return (args?.nicknames as string[]).map((nickname) => ({ nickname, config: backend.configs[nickname], error: null }));
      },
    });
    const card = page.getByTestId("robot-card");
    await card.getByText("lab-bot").waitFor();
    const address = card.getByTestId("robot-address");
    expect(await address.getAttribute("aria-busy")).toBe("true");
    expect(await address.textContent()).toBe("");
    // Once the scan's answer is in and drawn, the card still waits for its own address.
    await page.waitForFunction(() => sessionStorage.getItem("pelmor.last-lan-discovery") !== null);
    await page.evaluate(() => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn))));
    expect(await card.getByTestId("robot-reachability").textContent()).toBe("Checking LAN...");
    release();
    await address.getByText("192.168.1.50").waitFor();
    await card.getByText("Online").waitFor();
    expect(await address.getAttribute("aria-busy")).toBe("false");
    await page.close();
  });

  it("a long list mounts a screenful of cards and the rest as it is scrolled, with no more calls", async () => {
    const nicknames = Array.from({ length: 120 }, (_, i) => `bot-${String(i).padStart(3, "0")}`);
    const backend = robotBackend(nicknames.map((nickname, i) => ({ id: `r${i}`, nickname, config: { ...FULL_CONFIG, remote_ip: `10.0.0.${i + 1}` } })));
    const { page, shell } = await openList(backend.scenario);
    const cards = page.getByTestId("robot-card");
    await cards.getByText("bot-000").waitFor();
    const first = await cards.count();
    expect(first).toBeLessThan(nicknames.length);
    const last = cards.filter({ hasText: "bot-119" });
    await waitFor(async () => {
      await page.locator("main").evaluate((main) => (main.scrollTop = main.scrollHeight));
      return (await last.count()) === 1;
    }, "the last robot's card");
    await last.getByText("10.0.0.120").waitFor();
    await last.getByText("Offline").waitFor();
    expect(await cards.count()).toBe(nicknames.length);
    expect(shell.callsOf("get_owned_robots")).toHaveLength(1);
    expect(shell.callsOf("read_remote_config_list").map((c) => c.args)).toEqual([{ nicknames }]);
    expect(shell.callsOf("discover_lan_robots")).toHaveLength(1);
    await page.close();
  });

  it("adds a robot manually and refuses a nickname already in use", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "Tandrell-050", config: FULL_CONFIG }]);
    const { page, shell } = await openList(backend.scenario);
    await page.getByTestId("robot-card").first().waitFor();
    await page.getByRole("button", { name: "Add Manually" }).first().click();
    const nickname = page.getByPlaceholder("tandrell-001");
    await nickname.fill(" tandrell-050 ");
    await page.getByText("That robot nickname is already in use on this desktop.").waitFor();
    expect(await page.getByRole("button", { name: "Add LAN Robot" }).isDisabled()).toBe(true);
    await nickname.fill("");
    await page.getByText("Robot nickname is required.").waitFor();
    await nickname.fill("lab-bot");
    await page.getByPlaceholder("192.168.1.50").fill(" 10.0.0.7 ");
    await page.getByRole("button", { name: "Add LAN Robot" }).click();
    await notice(page, "LAN robot added. You can teleoperate it from this desktop now.");
    await page.getByText("10.0.0.7").waitFor();
    expect(shell.callsOf("add_owned_robot").at(-1)?.args).toEqual({ request: { robot_id: "tmpl-1", nickname: "lab-bot" } });
    await page.close();
  });

  it("a discovered robot whose default nickname is taken by another address gets a suffixed nickname", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: { ...FULL_CONFIG, remote_ip: "10.1.1.1" } }]);
    const { page, shell } = await openList({ ...backend.scenario, discover_lan_robots: { value: TWO_ROBOTS } });
    await page.getByTestId("robot-card").first().waitFor();
    await page.getByRole("button", { name: "Discover", exact: true }).click();
    await page.getByTestId("discovered-robot").first().getByRole("button", { name: "Add Robot" }).click();
    await notice(page, "Added tandrell-050-2 from 192.168.1.50.");
    expect(shell.callsOf("add_owned_robot").at(-1)?.args).toEqual({ request: { robot_id: "tmpl-1", nickname: "tandrell-050-2" } });
    await page.close();
  });

  it("a discovered robot added since the list loaded is found by its nickname and connected, not added twice", async () => {
    const backend = robotBackend();
    const { page, shell } = await openList({ ...backend.scenario, discover_lan_robots: { value: FOUND_50 } });
    await page.getByText("No LAN robots added yet.", { exact: false }).waitFor();
    // Another window adds it meanwhile, without an address; this list has not asked again.
    backend.robots.push({ owned_robot: { id: "r9", nickname: "tandrell-050", robot_id: TEMPLATE.id }, robot: TEMPLATE });
    backend.configs["tandrell-050"] = { ...FULL_CONFIG, remote_ip: "" };
    await page.getByRole("button", { name: "Discover", exact: true }).click();
    await page.getByTestId("discovered-robot").first().getByRole("button", { name: "Add Robot" }).click();
    await notice(page, "Connected tandrell-050 to 192.168.1.50.");
    // The list this page loaded before shows the robot it connected to.
    await page.getByTestId("robot-card").filter({ hasText: "tandrell-050" }).waitFor();
    expect(await page.getByText("No LAN robots added yet.", { exact: false }).count()).toBe(0);
    expect(shell.callsOf("get_owned_robot_by_nickname").map((c) => c.args)).toEqual([{ nickname: "tandrell-050" }]);
    expect(shell.callsOf("add_owned_robot")).toHaveLength(0);
    expect(shell.callsOf("write_remote_config").at(-1)?.args).toEqual({ nickname: "tandrell-050", config: { ...FULL_CONFIG, remote_ip: "192.168.1.50" } });
    await page.close();
  });

  it("a failed configuration write removes the robot it created", async () => {
    const backend = robotBackend();
    const { page, shell } = await openList({ ...backend.scenario, write_remote_config: { error: "disk full" } });
    await page.getByRole("button", { name: "Add Manually" }).first().click();
    await page.getByPlaceholder("192.168.1.50").fill("10.0.0.8");
    await page.getByRole("button", { name: "Add LAN Robot" }).click();
    await notice(page, "Failed to add LAN robot.");
    expect(shell.callsOf("delete_owned_robot")[0].args).toEqual({ id: "r100" });
    expect(backend.robots).toHaveLength(0);
    await page.close();
  });
});


describe("teleoperation and recording", () => {
  it("starts, waits for its own ready line, shows the run's log lines, forwards keys and stops", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "@tandrell-050", config: FULL_CONFIG }]);
    const { page, shell } = await openWorkspace(h, {
      ...backend.scenario,
      start_remote_teleop: { value: "Remote teleop started for tandrell-050" },
      stop_remote_teleop: { value: "Teleop command stop sent for nickname: tandrell-050" },
    });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await page.getByTestId("starting-block").waitFor();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the start call");
    expect(shell.callsOf("start_remote_teleop")[0].args).toEqual({
      config: { nickname: "tandrell-050", remote_ip: "192.168.1.50", left_arm_port: "/dev/ttyACM0", right_arm_port: "/dev/ttyACM1", keyboard: "tandrell_keyboard", fps: 30, display_data: false },
    });
    expect(await shell.listeners("teleop-log")).toBeGreaterThan(0);
    await shell.fire("teleop-log", "[other-bot] Teleop ready: control loop is running.");
    await settleFrames(page);
    expect(await controlButtonText(page)).toBe("Cancel startup");
    await shell.fire("teleop-log", "[tandrell-050] INFO Teleop ready: control loop is running.");
    // Named by its robot, as it may be read on another page.
    await notice(page, "tandrell-050: Teleop is ready.");
    await waitFor(async () => (await controlButtonText(page)) === "Stop Control", "the stop button");
    for (let i = 0; i < 3; i++) await shell.fire("teleop-log", "[tandrell-050] \u001b[33mWARNING\u001b[0m motor <b>hot</b>\r");
    await shell.fire("teleop-log", "[tandrell-050] DEBUG hidden below the level");
    await shell.fire("teleop-log", "[other-bot] WARNING not ours");
    const logs = page.getByTestId("robot-logs-teleoperation");
    await logs.getByText("[tandrell-050] WARNING motor <b>hot</b> [repeated x3]").waitFor();
    expect(await logs.textContent()).not.toContain("hidden below the level");
    expect(await logs.textContent()).not.toContain("not ours");
    expect(await logs.locator("b").count()).toBe(0);
    await page.keyboard.down("w");
    await page.keyboard.down("a");
    await page.keyboard.up("w");
    await waitFor(() => shell.callsOf("set_remote_teleop_keys").length >= 3, "three key sends");
    expect(shell.callsOf("set_remote_teleop_keys").slice(0, 3).map((c) => c.args)).toEqual([
      { nickname: "tandrell-050", keys: ["w"] },
      { nickname: "tandrell-050", keys: ["w", "a"] },
      { nickname: "tandrell-050", keys: ["a"] },
    ]);
    await page.keyboard.up("a");
    await controlButton(page).click();
    // The back end's answer in plain words.
    await notice(page, "Remote Teleop stopped on tandrell-050.");
    expect(shell.callsOf("stop_remote_teleop")[0].args).toEqual({ nickname: "tandrell-050" });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button again");
    await page.close();
  });

  it("records the chosen number of episodes and waits for the dataset to be saved", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: FULL_CONFIG }]);
    const { page, shell } = await openWorkspace(
      h,
      {
        ...backend.scenario,
        start_remote_record: { value: "Remote record started" },
        stop_remote_record: { value: "Recording stop requested for tandrell-050" },
      },
      "Record Data",
    );
    await page.getByRole("button", { name: "Record Settings" }).click();
    const episodes = page.getByLabel("Episodes");
    await episodes.fill("1.5");
    await waitFor(async () => (await page.locator("span[title='Episodes must be a whole number greater than 0.']").count()) === 1, "the whole-number refusal");
    await episodes.fill("3");
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_record").length === 1, "the record call");
    expect(shell.callsOf("start_remote_record")[0].args).toEqual({
      config: {
        robot_id: "r1",
        nickname: "tandrell-050",
        remote_ip: "192.168.1.50",
        left_arm_port: "/dev/ttyACM0",
        right_arm_port: "/dev/ttyACM1",
        keyboard: "tandrell_keyboard",
        repo_id: "pelmor-studio/tandrell",
        num_episodes: 3,
        episode_time_s: 600,
        reset_time_s: 5,
        single_task: "Fold the shirt",
        display_data: false,
      },
    });
    await shell.fire("record-log", "[tandrell-050] Recording ready: capture loop is running.");
    await notice(page, "tandrell-050: Recording is ready.");
    await page.getByText("Recording keyboard controls").waitFor();
    await controlButton(page).click();
    await page.getByText("Stopping recording and saving the dataset...").waitFor();
    await shell.fire("record-process-finalized", { nickname: "someone-else" });
    await settleFrames(page);
    expect(await page.getByText("Recording stopped and saved.").count()).toBe(0);
    await shell.fire("record-process-finalized", { nickname: "tandrell-050" });
    await notice(page, "Recording stopped and saved.");
    await page.close();
  });

  it("a live run holds every other start on its robot, names itself there and can be stopped from there", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "@tandrell-050", config: FULL_CONFIG }]);
    const { page, shell } = await openWorkspace(h, {
      ...backend.scenario,
      start_remote_teleop: { value: "Remote teleop command started successfully for nickname: tandrell-050" },
      stop_remote_teleop: { value: "Teleop command stop sent for nickname: tandrell-050" },
      start_remote_record: { value: "Recording command started successfully for nickname: tandrell-050" },
      stop_remote_record: { value: "Record command stop requested for nickname: tandrell-050" },
      discover_replay_datasets: { value: [] },
    });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_teleop").length === 1, "the teleop start");
    await shell.fire("teleop-log", "[tandrell-050] Teleop ready: control loop is running.");
    await waitFor(async () => (await controlButtonText(page)) === "Stop Control", "the teleop stop button");

    const teleopLive = "Teleoperation is running on tandrell-050. Stop it before starting a recording.";
    await page.getByRole("tab", { name: "Record Data", exact: true }).click();
    await page.getByTestId("live-run").getByText(teleopLive).waitFor();
    await waitFor(() => controlButton(page).isDisabled(), "the held recording start");
    expect(await page.locator(`span[title='${teleopLive}']`).count()).toBe(1);
    await page.getByRole("tab", { name: "Replay", exact: true }).click();
    await page.getByTestId("live-run").getByText("Teleoperation is running on tandrell-050. Stop it before starting a replay.").waitFor();
    await waitFor(() => page.getByTestId("replay-button").isDisabled(), "the held replay start");

    // Stopped from there: the panel is free again and the teleoperation tab shows it ended.
    await page.getByRole("tab", { name: "Record Data", exact: true }).click();
    await page.getByRole("button", { name: "Stop Teleoperation" }).click();
    await notice(page, "Teleop command stop sent for nickname: tandrell-050");
    expect(shell.callsOf("stop_remote_teleop").map((c) => c.args)).toEqual([{ nickname: "tandrell-050" }]);
    await waitFor(async () => (await page.getByTestId("live-run").count()) === 0, "the note gone");
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording" && !(await controlButton(page).isDisabled()), "the free recording start");

    // A live recording is cleared only once its dataset is reported saved.
    await controlButton(page).click();
    await waitFor(() => shell.callsOf("start_remote_record").length === 1, "the record start");
    await shell.fire("record-log", "[tandrell-050] Recording ready: capture loop is running.");
    await waitFor(async () => (await controlButtonText(page)) === "Stop Recording", "the record stop button");
    await page.getByRole("tab", { name: "Teleoperation", exact: true }).click();
    await page.getByTestId("live-run").getByText("A recording is running on tandrell-050. Stop it before starting teleoperation.").waitFor();
    await waitFor(() => controlButton(page).isDisabled(), "the held teleop start");
    await page.getByRole("button", { name: "Stop Recording" }).click();
    await waitFor(() => shell.callsOf("stop_remote_record").length === 1, "the record stop");
    // The stop's reply alone clears nothing.
    await waitFor(async () => (await shell.answered("stop_remote_record")) === 1, "the record stop's reply");
    await settleFrames(page);
    expect(await page.getByTestId("live-run").count()).toBe(1);
    expect(await controlButton(page).isDisabled()).toBe(true);
    await shell.fire("record-process-finalized", { forced: false, nickname: "tandrell-050" });
    await waitFor(async () => (await page.getByTestId("live-run").count()) === 0, "the note gone after saving");
    await waitFor(async () => (await controlButtonText(page)) === "Start Control" && !(await controlButton(page).isDisabled()), "the free teleop start");
    expect(shell.callsOf("start_remote_record")).toHaveLength(1);
    expect(shell.callsOf("start_remote_teleop")).toHaveLength(1);
    await page.close();
  });

  it("a recording whose dataset is not saved within 35 s ends with the timeout text", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: FULL_CONFIG }]);
    const { page, shell } = await h.newPage({
      scenario: { ...backend.scenario, start_remote_record: { value: "started" }, stop_remote_record: { value: "Recording stop requested for tandrell-050" } },
    });
    await page.clock.install();
    await page.goto(`${h.server.url}/desktop/robot/?id=r1`);
    await page.getByRole("tab", { name: "Record Data", exact: true }).click();
    await startRecording(page, shell);
    await controlButton(page).click();
    await page.getByText("Stopping recording and saving the dataset...").waitFor();
    await page.clock.fastForward(20_000);
    expect(await page.getByText("Recording took too long").count()).toBe(0);
    await page.clock.fastForward(16_000);
    await notice(page, "Error: Recording took too long to finish saving. Check the record logs.");
    await waitFor(async () => (await controlButtonText(page)) === "Start Recording", "the start button again");
    await page.close();
  });

  it("a failed start shows the back end's text in the notice and sends it to the log", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: FULL_CONFIG }]);
    const { page, shell } = await openWorkspace(h, { ...backend.scenario, start_remote_teleop: { error: "Teleop requires a reachable robot host." } });
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button");
    await controlButton(page).click();
    await notice(page, "Error: Teleop requires a reachable robot host.");
    await waitFor(
      () => shell.callsOf("write_frontend_log").some((c) => String(c.args?.message).includes("Failed to toggle control: Teleop requires a reachable robot host.")),
      "the back end's text in the front-end log",
    );
    await waitFor(async () => (await controlButtonText(page)) === "Start Control", "the start button again");
    await page.close();
  });

  it("a robot without host cannot start and says why", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: { ...FULL_CONFIG, remote_ip: "", keyboard: "", fps: 0 } }]);
    const { page } = await openWorkspace(h, backend.scenario);
    await page
      .locator("span[title='Set the robot host or IP address in Config. Set the keyboard or input device in Config. Set FPS to a value greater than 0.']")
      .waitFor();
    expect(await controlButton(page).isDisabled()).toBe(true);
    await page.close();
  });
});

describe("replay", () => {
  it("replays the chosen dataset of the list", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: FULL_CONFIG }]);
    const datasets = [
      { repoId: "pelmor-studio/tandrell", name: "tandrell", totalEpisodes: 1, totalFrames: 1200, createdAtMs: null },
      { repoId: "pelmor-studio/folding", name: "folding <i>v2</i>", totalEpisodes: 12, totalFrames: 123456, createdAtMs: 1_700_000_000_000 },
    ];
    const { page, shell } = await openWorkspace(
      h,
      {
        ...backend.scenario,
        discover_replay_datasets: { value: datasets },
        start_remote_replay: { value: "Remote replay started" },
        stop_remote_replay: { value: "Remote replay stopped" },
      },
      "Replay",
    );
    const items = page.getByTestId("dataset");
    await waitFor(async () => (await items.count()) === 2, "two datasets");
    expect(await items.nth(0).getAttribute("data-selected")).toBe("true");
    expect(await items.nth(0).textContent()).toContain("1 episode · 1,200 frames");
    expect(await items.nth(0).textContent()).toContain("Created date unavailable");
    expect(await items.nth(1).textContent()).toContain("folding <i>v2</i>");
    expect(await items.nth(1).textContent()).toContain("12 episodes · 123,456 frames");
    await items.nth(1).click();
    await page.getByLabel("Episode", { exact: true }).fill("4");
    await page.getByTestId("replay-button").click();
    await waitFor(() => shell.callsOf("start_remote_replay").length === 1, "the replay call");
    expect(shell.callsOf("start_remote_replay")[0].args).toEqual({
      config: { nickname: "tandrell-050", remote_ip: "192.168.1.50", repo_id: "pelmor-studio/folding", root: null, episode: 4, fps: 30, play_sounds: true },
    });
    await shell.fire("replay-log", "[tandrell-050] Replay ready: action loop is running.");
    await notice(page, "tandrell-050: Dataset replay is running.");
    await waitFor(async () => (await page.getByTestId("replay-button").textContent())?.trim() === "Stop Replay", "the stop button");
    await page.getByTestId("replay-button").click();
    await notice(page, "Dataset replay stopped.");
    await page.close();
  });
});

describe("rollout", () => {
  it("starts a listed model, and a forced close after the stop is reported as an error", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: FULL_CONFIG }]);
    const model = { id: "m1", name: "act-fold", model_path: "/models/act-fold", model_path_relative: "act-fold" };
    const { page, shell } = await openWorkspace(
      h,
      {
        ...backend.scenario,
        get_ai_models_paginated: { value: { data: [model], page: 1, page_size: 20, has_next: false } },
        start_remote_rollout: { value: "Remote rollout started" },
        stop_remote_rollout: { value: "Rollout stop sent for tandrell-050" },
      },
      "Rollout",
    );
    await page.getByText("act-fold", { exact: true }).click();
    await page.getByRole("button", { name: "Start Rollout" }).click();
    await waitFor(() => shell.callsOf("start_remote_rollout").length === 1, "the rollout call");
    expect(shell.callsOf("get_ai_models_paginated")[0].args).toEqual({ pagination: { page: 1, page_size: 20 } });
    expect(shell.callsOf("start_remote_rollout")[0].args).toEqual({
      config: { nickname: "tandrell-050", remote_ip: "192.168.1.50", model_path: "/models/act-fold", task: "Fold the shirt", duration: 3600, display_data: false, record_data: true },
    });
    await shell.fire("rollout-log", "[tandrell-050] Rollout ready: control loop is running.");
    await notice(page, "tandrell-050: Rollout is ready.");
    await page.getByRole("button", { name: "Stop Rollout" }).click();
    await page.getByText("Stopping rollout and saving the recorded episode...").waitFor();
    await shell.fire("rollout-process-finalized", { nickname: "tandrell-050", forced: true });
    await notice(page, "Error: Rollout had to be forced closed before the recorded dataset finished saving.");
    await page.getByRole("button", { name: "Start Rollout" }).waitFor();
    await page.close();
  });
});

describe("robot cards and workspace for keyboard and screen-reader users", () => {
  const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName ?? null);

  it("a long name wraps in its card, the menu stays in reach, Escape closes it and the Remove dialog gives focus back", async () => {
    const long = `robot-${"k".repeat(70)}`;
    const backend = robotBackend([{ id: "r1", nickname: long, config: { ...FULL_CONFIG, remote_ip: `${"h".repeat(60)}.lan` } }]);
    const { page } = await h.newPage({ scenario: backend.scenario });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${h.server.url}/desktop/robot/`);
    const menu = page.getByRole("button", { name: `Robot settings: ${long}` });
    await menu.waitFor();
    const card = await page.getByTestId("robot-card").boundingBox();
    const box = await menu.boundingBox();
    expect(box!.x + box!.width).toBeLessThanOrEqual(Math.min(1280, card!.x + card!.width));

    await menu.click();
    await page.getByRole("menuitem", { name: "Remove", exact: true }).waitFor();
    await page.keyboard.press("Escape");
    await waitFor(async () => (await page.getByRole("menuitem", { name: "Remove", exact: true }).count()) === 0, "the menu closed by Escape");
    expect(await focused(page)).toBe(`Robot settings: ${long}`);

    for (const close of [(p: Page) => p.keyboard.press("Escape"), (p: Page) => p.getByRole("dialog").getByRole("button", { name: "Cancel" }).click()]) {
      await menu.click();
      await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
      await page.getByRole("dialog", { name: `Remove ${long}?` }).waitFor();
      await close(page);
      await waitFor(async () => (await page.getByRole("dialog").count()) === 0, "the dialog closed");
      await waitFor(async () => (await focused(page)) === `Robot settings: ${long}`, "focus back on the menu button");
    }
    await page.close();
  });

  it("Retry after an unavailable LAN check shows that a new check runs, also when it fails again", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: FULL_CONFIG }]);
    const pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
    let scans = 0;
    const unavailable = "No private IPv4 LAN address found on this desktop";
    backend.scenario.discover_lan_robots = () => {
      scans += 1;
      if (scans === 1) throw new CommandError(unavailable);
      return new Promise((resolve, reject) => pending.push({ resolve, reject }));
    };
    const { page } = await openList(backend.scenario);
    const reach = page.getByTestId("robot-reachability");
    const retry = page.getByTestId("robot-scan-error").getByRole("button", { name: "Retry" });
    await waitFor(async () => (await reach.textContent()) === "LAN check unavailable", "the failed check");
    expect(await page.getByTestId("robot-scan-again").count()).toBe(0);
    await retry.click();
    await waitFor(async () => (await reach.textContent()) === "Checking LAN...", "the check shown running");
    pending.shift()!.reject(new CommandError(unavailable));
    await waitFor(async () => (await reach.textContent()) === "LAN check unavailable", "the second failure");
    expect(await page.getByTestId("robot-scan-again").innerText()).toMatch(/^Checked again at .+\.$/);
    await retry.click();
    await waitFor(() => pending.length === 1, "the third check");
    pending.shift()!.resolve(FOUND_50);
    await waitFor(async () => (await reach.textContent()) === "Online", "the new check's answer");
    await page.close();
  });

  it("marks the current page and the selected tab; the battery sits by the name, outside the tabs; a refused rename says why", async () => {
    const backend = robotBackend([{ id: "r1", nickname: "tandrell-050", config: FULL_CONFIG }]);
    const battery = { voltage: 12.6, current_a: -0.5, remaining_capacity_ah: 2, max_capacity_ah: 4, state_of_charge: 60, max_error: 5, error: null };
    const cause = "Invalid nickname: path separators and null bytes are not allowed";
    const { page } = await openWorkspace(h, {
      ...backend.scenario,
      discover_lan_robots: { value: { ...FOUND_50, hosts: [{ ...FOUND_50.hosts[0], batteryData: battery }] } },
      update_owned_robot_nickname: () => {
        throw new CommandError(cause);
      },
    });
    const nav = page.getByRole("navigation", { name: "Main navigation" });
    expect((await nav.locator("[aria-current=page]").allTextContents()).map((t) => t.trim())).toEqual(["Robots"]);
    const tabs = page.getByRole("tablist", { name: "Robot workspace" });
    expect(await tabs.getByRole("tab").allTextContents()).toEqual(["Teleoperation", "Record Data", "Replay", "Rollout", "Setup"]);
    await page.getByLabel("View tandrell-050 battery information").waitFor();
    expect(await tabs.getByLabel("View tandrell-050 battery information").count()).toBe(0);
    for (const name of ["Record Data", "Setup"]) {
      await tabs.getByRole("tab", { name }).click();
      await waitFor(async () => (await tabs.getByRole("tab", { selected: true }).allTextContents()).join() === name, `${name} selected`);
    }
    await page.getByText("Robot identity").click();
    await page.getByLabel("Robot name").fill("bad/name");
    await page.getByRole("button", { name: "Save Name" }).click();
    const shown = toast(page, "Failed to update robot name.");
    await shown.waitFor();
    expect(await shown.getByTestId("notice-detail").innerText()).toContain(cause);
    await page.close();
  });
});
