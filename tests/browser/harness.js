// Starts the real program in a temporary folder and Debian's chromium through
// playwright-core, both on loopback only.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const net = require("node:net");
const dgram = require("node:dgram");
const { spawn } = require("node:child_process");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const BINARY = process.env.TOVO_BINARY || path.join(ROOT, "build", "tovo");
const CHROMIUM = process.env.TOVO_CHROMIUM || "/usr/bin/chromium";

function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket("udp4");
    s.once("error", reject);
    s.bind(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value or the time runs out.
async function waitFor(fn, what, ms = 10000) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error("timed out waiting for " + what + (last instanceof Error ? ": " + last.message : ""));
    await sleep(100);
  }
}

// Answers as soon as the program's web server does.
function probe(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, "127.0.0.1");
    let got = "";
    sock.setTimeout(500, () => sock.destroy());
    sock.on("connect", () => sock.write("HEAD / HTTP/1.0\r\n\r\n"));
    sock.on("data", (d) => (got += d));
    sock.on("close", () => resolve(got.startsWith("HTTP/")));
    sock.on("error", () => resolve(false));
  });
}

// The program, copied with the pages into a folder of its own, with a
// tovo.json made of the given settings.
async function startTovo(settings) {
  if (!fs.existsSync(BINARY)) throw new Error("no program at " + BINARY + " (build it first, or set TOVO_BINARY)");
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tovo-browser-"));
  fs.copyFileSync(BINARY, path.join(dir, "tovo"));
  fs.chmodSync(path.join(dir, "tovo"), 0o755);
  fs.cpSync(path.join(ROOT, "www"), dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "tovo.json"), JSON.stringify(settings, null, 2));
  const port = await freeTcpPort();
  const dnsPort = await freeUdpPort();
  const out = fs.openSync(path.join(dir, "stdout.txt"), "a");
  const child = spawn(path.join(dir, "tovo"), [String(port), "-s", "127.0.0.1", "-i", "-w", "1"], {
    cwd: dir,
    stdio: ["ignore", out, out],
    env: Object.assign({}, process.env, {
      TOVO_DNS_PORT: String(dnsPort),
      TOVO_UPDATE_SITE: "http://127.0.0.1:1",
      TOVO_CM_SERVER: "127.0.0.1:1",
    }),
  });
  fs.closeSync(out);
  let exited = null;
  child.on("exit", (code, signal) => (exited = { code, signal }));
  const output = () => fs.readFileSync(path.join(dir, "stdout.txt"), "utf8");
  await waitFor(async () => {
    if (exited) throw new Error("the program ended at start: " + JSON.stringify(exited) + "\n" + output());
    return probe(port);
  }, "the program to answer", 15000);

  return {
    port,
    dnsPort,
    pid: child.pid,
    dir,
    url: (p) => `http://127.0.0.1:${port}/${p || ""}`,
    output,
    readSettings: () => JSON.parse(fs.readFileSync(path.join(dir, "tovo.json"), "utf8")),
    async stop() {
      if (!exited) {
        child.kill("SIGTERM");
        const until = Date.now() + 8000;
        while (!exited && Date.now() < until) await sleep(50);
        if (!exited) {
          child.kill("SIGKILL");
          while (!exited) await sleep(50);
        }
      }
      // A sanitizer build reports its findings on the program's output.
      const log = output();
      fs.rmSync(dir, { recursive: true, force: true });
      const finding = /(ERROR: \w+Sanitizer|WARNING: ThreadSanitizer|runtime error:)[^]{0,2000}/.exec(log);
      if (finding) throw new Error("the program reported:\n" + finding[0]);
    },
  };
}

// Chromium from Debian with a fresh profile; nothing reaches beyond loopback.
// `options` adds to the context's options (a time zone, a locale).
async function launchBrowser(options) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tovo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 390, height: 844 },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    ...options,
  });
  // A step that waits longer than this has failed; keep failures quick.
  context.setDefaultTimeout(15000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { startTovo, launchBrowser, waitFor, sleep };
