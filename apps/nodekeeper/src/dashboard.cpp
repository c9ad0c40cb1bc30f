#include "nodekeeper/dashboard.hpp"

namespace nodekeeper {
namespace {

// Everything the page shows from the agent is put in with textContent or value, never as markup:
// the logs hold whatever ledgerd printed.
constexpr const char* kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>ZOLT node</title>
<style>
:root { --bg: #ffffff; --fg: #1f2328; --muted: #59636e; --card: #f6f8fa; --border: #d1d9e0; --accent: #0969da; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #0d1117; --fg: #e6edf3; --muted: #9198a1; --card: #151b23; --border: #3d444d; --accent: #4493f8; }
}
* { box-sizing: border-box; }
body { margin: 0; padding: 1.5rem; background: var(--bg); color: var(--fg);
       font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 60rem; margin: 0 auto; }
header h1 { display: flex; align-items: center; gap: .6rem; font-size: 1.5rem; margin: 0; }
#dot { width: .9rem; height: .9rem; border-radius: 50%; background: #9a6700; flex: none; }
.muted { color: var(--muted); }
#detail { margin: .25rem 0 1rem; min-height: 1.2em; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(11rem, 1fr)); gap: .75rem; }
.card { background: var(--card); border: 1px solid var(--border); border-radius: .5rem; padding: .75rem 1rem; }
.card .label { font-size: .8rem; color: var(--muted); }
.card .value { font-size: 1.6rem; font-weight: 600; overflow-wrap: anywhere; }
.row { display: flex; flex-wrap: wrap; align-items: center; gap: .6rem; margin: 1rem 0 .4rem; }
button { font: inherit; padding: .4rem .9rem; border-radius: .4rem; border: 1px solid var(--border);
         background: var(--card); color: var(--fg); cursor: pointer; }
button.primary { background: var(--accent); border-color: var(--accent); color: #ffffff; }
input, textarea { font: inherit; width: 100%; padding: .4rem .5rem; border-radius: .4rem;
                  border: 1px solid var(--border); background: var(--bg); color: var(--fg); }
textarea { min-height: 5rem; font-family: ui-monospace, monospace; font-size: .85rem; }
.join { margin-top: 1rem; }
.join .fields { display: grid; gap: .5rem; margin: .5rem 0; }
.join h3 { margin: .8rem 0 .2rem; font-size: 1rem; }
pre { background: var(--card); border: 1px solid var(--border); border-radius: .5rem; padding: .6rem;
      font: .8rem/1.4 ui-monospace, monospace; white-space: pre-wrap; overflow-wrap: anywhere; }
#logs { height: 16rem; overflow-y: auto; margin: 0; }
[hidden] { display: none !important; }
</style>
</head>
<body>
<main>
<header>
  <h1><span id="dot" title="status"></span><span id="headline">Starting…</span></h1>
  <div id="detail" class="muted"></div>
</header>

<section class="cards">
  <div class="card"><div class="label">Your height</div><div class="value" id="height">–</div></div>
  <div class="card"><div class="label">Network height</div><div class="value" id="networkHeight">–</div></div>
  <div class="card"><div class="label">Earnings since you joined</div><div class="value" id="earned">–</div></div>
  <div class="card"><div class="label">Payout balance</div><div class="value" id="balance">–</div></div>
</section>

<div class="row">
  <button id="toggle" class="primary">…</button>
  <button id="copyLogs">Copy logs for support</button>
  <span id="version" class="muted"></span>
</div>
<div id="actionMessage" class="muted"></div>
<div id="update" class="muted"></div>

<section id="join" class="card join" hidden>
  <h2>Join a network</h2>
  <h3>Step 1</h3>
  <p>Tell us how other voters reach this computer, then send the request below to the network's coordinator. It holds public keys only.</p>
  <div class="fields">
    <input id="address" placeholder="name or IP address" autocomplete="off">
    <input id="network" placeholder="network name (optional)" autocomplete="off">
  </div>
  <button id="prepare">Make my join request</button>
  <pre id="request" hidden></pre>
  <button id="copyRequest" hidden>Copy request</button>
  <h3>Step 2</h3>
  <p>The coordinator sends you a peers file and a genesis file, and, in a separate message, the genesis file's SHA-256. Paste each file's text, or its https:// address.</p>
  <div class="fields">
    <textarea id="peers" placeholder="peers file (text or https:// address)"></textarea>
    <textarea id="genesis" placeholder="genesis file (text or https:// address)"></textarea>
    <input id="sha256" placeholder="genesis SHA-256 from the separate message" autocomplete="off">
  </div>
  <button id="startNode" class="primary">Start my node</button>
  <div id="joinMessage" class="muted"></div>
</section>

<h2>Log</h2>
<pre id="logs"></pre>
</main>

<script>
"use strict";
const COLORS = { synced: "#1a7f37", syncing: "#9a6700", starting: "#9a6700", "not-joined": "#9a6700",
                 stalled: "#cf222e", stopped: "#6e7781" };
const RED = "#cf222e";
const HEADERS = { "X-ZOLT-Agent": "1" };
const $ = (id) => document.getElementById(id);
let desired = null;

function show(id, value) { $(id).textContent = value === null || value === undefined ? "\u2013" : String(value); }

async function getJson(path) {
  const answer = await fetch(path, { headers: HEADERS, cache: "no-store" });
  if (!answer.ok) throw new Error("status " + answer.status);
  return answer.json();
}

async function postJson(path, body) {
  const options = { method: "POST", headers: HEADERS, cache: "no-store" };
  if (body !== undefined) options.body = body;
  const answer = await fetch(path, options);
  let data;
  try { data = await answer.json(); } catch (e) { data = { error: "unexpected answer" }; }
  if (!answer.ok) throw new Error((data && data.error) || "failed");
  return data;
}

async function refresh() {
  try {
    const s = await getJson("/api/status");
    $("dot").style.background = COLORS[s.sync] || "#6e7781";
    $("dot").title = s.sync;
    $("headline").textContent = s.headline;
    $("detail").textContent = s.detail;
    show("height", s.height);
    show("networkHeight", s.networkHeight);
    show("earned", s.earned);
    show("balance", s.balance);
    $("version").textContent = "agent " + s.version;
    desired = s.desired;
    $("toggle").textContent = s.desired === "run" ? "Stop node" : "Start node";
    $("update").textContent = s.update === null ? "" : s.update;
    $("join").hidden = s.sync !== "not-joined";

    const answer = await fetch("/api/logs?n=200", { headers: HEADERS, cache: "no-store" });
    if (!answer.ok) throw new Error("status " + answer.status);
    const text = await answer.text();
    const box = $("logs");
    const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 20;
    box.textContent = text;
    if (atBottom) box.scrollTop = box.scrollHeight;
  } catch (e) {
    $("headline").textContent = "The node app is not answering";
    $("dot").style.background = RED;
    $("dot").title = "not answering";
  }
}

$("toggle").addEventListener("click", async () => {
  $("actionMessage").textContent = "";
  try {
    await postJson(desired === "run" ? "/api/stop" : "/api/start");
  } catch (e) {
    $("actionMessage").textContent = e.message;
  }
  refresh();
});

async function copy(text) {
  try { await navigator.clipboard.writeText(text); } catch (e) { /* the clipboard may be refused */ }
}
$("copyLogs").addEventListener("click", () => copy($("logs").textContent));
$("copyRequest").addEventListener("click", () => copy($("request").textContent));

$("prepare").addEventListener("click", async () => {
  try {
    await postJson("/api/join/prepare?address=" + encodeURIComponent($("address").value) +
                   "&network=" + encodeURIComponent($("network").value));
    const answer = await fetch("/api/join/request", { headers: HEADERS, cache: "no-store" });
    if (!answer.ok) throw new Error("the join request could not be read");
    $("request").textContent = await answer.text();
    $("request").hidden = false;
    $("copyRequest").hidden = false;
    $("joinMessage").textContent = "Request made. Send it to the coordinator.";
  } catch (e) {
    $("joinMessage").textContent = e.message;
  }
});

async function sendFile(kind, text) {
  text = text.trim();
  if (text.startsWith("https://")) {
    await postJson("/api/join/fetch?kind=" + kind + "&url=" + encodeURIComponent(text));
  } else {
    await postJson("/api/join/" + kind, text);
  }
}

$("startNode").addEventListener("click", async () => {
  $("joinMessage").textContent = "Checking…";
  try {
    await sendFile("peers", $("peers").value);
    await sendFile("genesis", $("genesis").value);
    const joined = await postJson("/api/join/start?sha256=" + encodeURIComponent($("sha256").value.trim()));
    $("joinMessage").textContent = "Joined as voter " + joined.voterId + ". Your node is starting.";
    refresh();
  } catch (e) {
    $("joinMessage").textContent = e.message;
  }
});

refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)PAGE";

}  // namespace

const std::string& dashboard_page() {
  static const std::string page = kPage;
  return page;
}

}  // namespace nodekeeper
