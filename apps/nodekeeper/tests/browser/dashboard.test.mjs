// The dashboard in a real browser (Debian's Chromium, headless): what it shows, its buttons, a dead
// agent, log text with markup, and the two ways a foreign page might reach the API.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import crypto from "node:crypto";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const PROGRAM = process.env.NODEKEEPER_PROGRAM;
const ARTIFACTS = process.env.NODEKEEPER_ARTIFACTS || os.tmpdir();
const CHROMIUM = process.env.NODEKEEPER_CHROMIUM || "/usr/bin/chromium";
const VOTERD = process.env.NODEKEEPER_VOTERD;
const STEP = { timeout: 60000 };

const AMBER = "rgb(154, 103, 0)";
const GREEN = "rgb(26, 127, 55)";
const RED = "rgb(207, 34, 46)";
const GREY = "rgb(110, 119, 129)";

let context;
const agents = [];
const temps = [];

function tempDir(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `nodekeeper-browser-${name}-`));
  temps.push(dir);
  return dir;
}

// A stub ledgerd that records its pid, prints the given output and sleeps.
function stubBin(output) {
  const bin = tempDir("bin");
  fs.writeFileSync(path.join(bin, "stdout.txt"), output);
  fs.writeFileSync(
    path.join(bin, "ledgerd"),
    '#!/bin/sh\nhere=$(dirname "$0")\necho "$$" >> "$here/starts.txt"\ncat "$here/stdout.txt"\nexec sleep 600\n',
    { mode: 0o755 },
  );
  return bin;
}

function joinedData() {
  const data = tempDir("data");
  fs.writeFileSync(path.join(data, "0.key"), "a".repeat(64));
  fs.writeFileSync(path.join(data, "genesis.json"), "{}\n");
  fs.writeFileSync(path.join(data, "peers"), `0 127.0.0.1:1 ${"b".repeat(64)}\n`);
  return data;
}

// Starts `nodekeeper serve` on a free port and waits for its start-up line.
async function startAgent(data, bin, extra = []) {
  // The gateway and release site point at a closed local port: the tests reach nothing outside.
  const closed = "http://127.0.0.1:9";
  const child = spawn(PROGRAM, ["serve", "--port", "0", "--dir", data, "--bin", bin, "--gateway", closed,
                                "--updates", closed, ...extra], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const agent = { child, bin, port: 0 };
  agents.push(agent);
  const line = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("no start-up line")), 20000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.split("\n")[0]);
      }
    });
    child.on("exit", () => reject(new Error("nodekeeper ended: " + text)));
  });
  agent.port = Number(/127\.0\.0\.1:(\d+)\//.exec(line)[1]);
  agent.url = `http://127.0.0.1:${agent.port}/`;
  return agent;
}

function killAgent(agent) {
  if (agent.child.exitCode === null && agent.child.signalCode === null) agent.child.kill("SIGKILL");
}

// The agent's ledgerd stubs would outlive it: end them by their recorded ids. A stub spawned just
// before its agent died records itself a moment later, so look for a while.
async function killStubs(agent) {
  const starts = path.join(agent.bin, "starts.txt");
  for (let round = 0; round < 20; ++round) {
    if (fs.existsSync(starts)) {
      for (const pid of fs.readFileSync(starts, "utf8").split("\n").filter(Boolean)) {
        try { process.kill(Number(pid), "SIGKILL"); } catch { /* already gone */ }
      }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitFor(condition, what, limit = 15000) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    if (await condition()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail("timed out waiting for " + what);
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });
}

const dotColour = (page) => page.$eval("#dot", (e) => getComputedStyle(e).backgroundColor);

before(async () => {
  context = await chromium.launchPersistentContext(tempDir("profile"), {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      // A name that resolves to the agent's address, as a DNS rebinding attack would make it.
      "--host-resolver-rules=MAP rebind.test 127.0.0.1",
    ],
  });
  context.setDefaultTimeout(15000);
});

after(async () => {
  for (const agent of agents) killAgent(agent);
  for (const agent of agents) await killStubs(agent);
  if (context) await context.close();
  for (const dir of temps) fs.rmSync(dir, { recursive: true, force: true });
});

test("a fresh agent shows the not-joined state with the join card", STEP, async () => {
  const data = tempDir("fresh");
  const agent = await startAgent(data, stubBin(""), ["--no-supervise"]);
  const page = await context.newPage();
  await page.goto(agent.url);
  await page.waitForFunction(() => document.getElementById("headline").textContent === "Not joined to a network yet");
  assert.equal(await page.title(), "ZOLT node");
  assert.equal(await page.isVisible("#join"), true);
  assert.equal(await page.textContent("#height"), "\u2013");
  assert.equal(await page.textContent("#version"), "agent 0.1.0");
  assert.equal(await page.textContent("#logs"), "No node set up yet.\n");
  assert.equal(await dotColour(page), AMBER);
  await screenshot(page, "dashboard-not-joined.png");
  await page.close();
});

test("Stop and Start flip the button and the desired-state file; log markup stays text", STEP, async () => {
  const data = joinedData();
  const markup = '<b id="injected">bold</b><img src="x" onerror="document.title=\'pwned\'">';
  const agent = await startAgent(data, stubBin(`{"height":42}\n${markup}\n`));
  const page = await context.newPage();
  await page.goto(agent.url);
  await page.waitForFunction(() => document.getElementById("headline").textContent === "Your node is in sync");
  assert.equal(await dotColour(page), GREEN);
  assert.equal(await page.textContent("#height"), "42");
  assert.equal(await page.isVisible("#join"), false);

  await page.waitForFunction((m) => document.getElementById("logs").textContent.includes(m), markup);
  assert.equal(await page.$("#injected"), null);
  assert.equal(await page.$("#logs img"), null);
  assert.equal(await page.title(), "ZOLT node");
  await screenshot(page, "dashboard-synced.png");

  const desired = path.join(data, "agent.desired");
  assert.equal(await page.textContent("#toggle"), "Stop node");
  await page.click("#toggle");
  await page.waitForFunction(() => document.getElementById("toggle").textContent === "Start node");
  assert.equal(fs.readFileSync(desired, "utf8"), "stop\n");
  await page.waitForFunction(() => document.getElementById("headline").textContent === "Your node is stopped");
  assert.equal(await dotColour(page), GREY);
  await page.click("#toggle");
  await page.waitForFunction(() => document.getElementById("toggle").textContent === "Stop node");
  assert.equal(fs.readFileSync(desired, "utf8"), "run\n");
  await page.close();
});

test("a killed agent turns the dot red", STEP, async () => {
  const agent = await startAgent(tempDir("killed"), stubBin(""), ["--no-supervise"]);
  const page = await context.newPage();
  await page.goto(agent.url);
  await page.waitForFunction(() => document.getElementById("headline").textContent === "Not joined to a network yet");
  killAgent(agent);
  await page.waitForFunction(
    () => document.getElementById("headline").textContent === "The node app is not answering", null,
    { timeout: 15000 });
  assert.equal(await dotColour(page), RED);
  await screenshot(page, "dashboard-not-answering.png");
  await page.close();
});

test("a page on another origin cannot change the node through the API", STEP, async () => {
  const data = joinedData();
  const agent = await startAgent(data, stubBin(""), ["--no-supervise"]);
  const target = `http://127.0.0.1:${agent.port}/api/stop`;
  const hostile = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<!DOCTYPE html><title>other</title><body>
      <iframe name="sink"></iframe>
      <form id="f" method="POST" action="${target}" target="sink"><input name="a" value="b"></form>
      <script>
      window.results = {};
      (async () => {
        try {
          const r = await fetch("${target}", { method: "POST", headers: { "X-ZOLT-Agent": "1" } });
          window.results.withHeader = "answered " + r.status;
        } catch (e) { window.results.withHeader = "blocked"; }
        try {
          const r = await fetch("${target}", { method: "POST", mode: "no-cors", body: "x" });
          window.results.simple = "sent " + r.type;
        } catch (e) { window.results.simple = "blocked"; }
        document.getElementById("f").submit();
        window.results.done = true;
      })();
      </script></body>`);
  });
  await new Promise((r) => hostile.listen(0, "127.0.0.1", r));
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${hostile.address().port}/`);
    await page.waitForFunction(() => window.results && window.results.done);
    const results = await page.evaluate(() => window.results);
    assert.equal(results.withHeader, "blocked");
    // Let the form post and the no-cors request land before looking at the file.
    await page.waitForTimeout(1000);
    assert.equal(fs.existsSync(path.join(data, "agent.desired")), false);
    await page.close();
  } finally {
    hostile.close();
  }
});

test("a rebinding host name is refused", STEP, async () => {
  const agent = await startAgent(tempDir("rebind"), stubBin(""), ["--no-supervise"]);
  const page = await context.newPage();
  const answer = await page.goto(`http://rebind.test:${agent.port}/`);
  assert.equal(answer.status(), 403);
  assert.equal(await answer.text(), "bad host\n");
  await page.close();
});

test("joining from the dashboard with the real voterd", STEP, async () => {
  assert.ok(VOTERD, "NODEKEEPER_VOTERD names the voterd program");
  const data = path.join(tempDir("join"), "voters");
  const bin = stubBin('{"height":1}\n');
  fs.symlinkSync(VOTERD, path.join(bin, "voterd"));
  const agent = await startAgent(data, bin);
  const page = await context.newPage();
  await page.goto(agent.url);
  await page.waitForFunction(() => !document.getElementById("join").hidden);
  await page.fill("#address", "  node1.example  ");
  await page.fill("#network", "testnet-1");
  await page.click("#prepare");
  await page.waitForFunction(
    () => document.getElementById("joinMessage").textContent === "Request made. Send it to the coordinator.");
  const request = JSON.parse(await page.textContent("#request"));
  assert.equal(request.request, "ZOLT testnet voter join request v1");
  assert.equal(request.network, "testnet-1");
  assert.equal(request.reachableAddress, "node1.example");
  assert.match(request.voterPublicKey, /^[0-9a-f]{64}$/);
  assert.match(request.payoutAddress, /^[0-9a-f]{64}$/);
  assert.equal(await page.isVisible("#copyRequest"), true);

  // The coordinator's answer: voter 2 of four, paid to the payout key; its genesis hash is that
  // of the file with its final line feed, which the paste loses.
  const others = ["0", "1", "3"].map((d) => d.repeat(64));
  const peers = [0, 1, 2, 3].map((i) => `${i} 10.0.0.${i}:7000 ${i === 2 ? request.voterPublicKey : others.pop()}`).join("\n");
  const genesis = JSON.stringify({ chain_id: "t", app_state: { voters: { 2: { payout: request.payoutAddress } } } }, null, 1) + "\n";
  const hash = crypto.createHash("sha256").update(genesis).digest("hex");
  await page.fill("#peers", peers);
  await page.fill("#genesis", genesis.trimEnd());
  await page.fill("#sha256", hash.toUpperCase());
  await page.click("#startNode");
  await page.waitForFunction(
    () => document.getElementById("joinMessage").textContent === "Joined as voter 2. Your node is starting.");
  await page.waitForFunction(() => document.getElementById("join").hidden);
  assert.equal(fs.existsSync(path.join(data, "2.key")), true);
  assert.equal(fs.readFileSync(path.join(data, "genesis.json"), "utf8"), genesis);
  await page.waitForFunction(() => document.getElementById("headline").textContent === "Your node is in sync");
  await screenshot(page, "dashboard-joined.png");
  await page.close();
});
