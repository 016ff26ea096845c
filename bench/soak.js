#!/usr/bin/env node
// Soak run: the real program against the fake guide-data service for a
// bounded time, in each server mode, under the load of a household left
// alone for months, compressed:
//   - three recorders asking for schedule windows back to back,
//   - a settings post every few seconds (each one restarts the build),
//   - a forced rebuild every minute (a post that changes the build day limit),
//   - the name service switched on and off, with queries in between.
// Prints requests served, errors, rebuilds completed and the resident memory
// at start, after warm-up and at the end. An error is any answer other than
// 200, or 503 while the program is busy or has no schedule yet.
//
//   node bench/soak.js [--minutes 10] [--mode both|single|threaded]
// TOVO_BINARY names the program (default build/tovo; a TSan build works too:
// its reports fail the run).
"use strict";

const fs = require("node:fs");
const dgram = require("node:dgram");
const path = require("node:path");
const harness = require("../tests/browser/harness");
const { startFakeSd, sha1, ACCOUNT, LINEUP } = require("../tests/browser/fake_sd");

function option(name, fallback) {
  const at = process.argv.indexOf("--" + name);
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

const MINUTES = Number(option("minutes", "10"));
const MODE = option("mode", "both");
const WARMUP_MS = Math.min(60000, (MINUTES * 60000) / 5);

function rssKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const m = /VmRSS:\s+(\d+)/.exec(status);
  return m ? Number(m[1]) : 0;
}

function dnsQuery(id, name) {
  const head = Buffer.from([id >> 8, id & 255, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0]);
  const labels = name.split(".").map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l)]));
  return Buffer.concat([head, ...labels, Buffer.from([0, 0, 1, 0, 1])]);
}

function askDns(port, name) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket("udp4");
    const timer = setTimeout(() => finish(false), 1000);
    const finish = (answered) => {
      clearTimeout(timer);
      sock.close();
      resolve(answered);
    };
    sock.on("message", () => finish(true));
    sock.on("error", () => finish(false));
    sock.send(dnsQuery(Math.floor(Math.random() * 65535), name), port, "127.0.0.1");
  });
}

async function soak(threaded) {
  const fake = await startFakeSd();
  const tovo = await harness.startTovo({
    sdApiVersion: fake.url,
    sdusername: ACCOUNT.username,
    sdsha1pwd: sha1(ACCOUNT.password),
    ThreadedHTTP: threaded,
    TovoDoesDNS: true,
    TovoDelayDNS: false,
    FirstBuildDelay: 1,
    CheckVersion: false,
    DaysLimit: 2,
    MyLineups: [{
      LineupName: LINEUP,
      ChannelList: [
        { favorite: true, channel: "3.1", callsign: "WISCDT" },
        { favorite: true, channel: "15.1", callsign: "WMTVDT" },
        { favorite: true, channel: "21.1", callsign: "WHADT" },
      ],
    }],
  });
  const counts = { requests: 0, busy: 0, errors: 0, posts: 0, toggles: 0, dnsAnswers: 0 };
  const errors = [];
  const rss = { start: rssKb(tovo.pid) };
  const started = Date.now();
  const until = started + MINUTES * 60000;
  let running = true;

  async function request(method, target, body) {
    try {
      const res = await fetch(tovo.url(target), { method, body });
      await res.arrayBuffer();
      counts.requests++;
      if (res.status === 503) counts.busy++;
      else if (res.status !== 200) {
        counts.errors++;
        if (errors.length < 10) errors.push(`${method} ${target}: ${res.status}`);
      }
      return res.status;
    } catch (e) {
      counts.errors++;
      if (errors.length < 10) errors.push(`${method} ${target}: ${e.cause ? e.cause.code : e.message}`);
      return 0;
    }
  }

  async function recorder(n) {
    while (running) {
      let start = new Date();
      start.setUTCMinutes(0, 0, 0);
      for (let i = 0; i < 12 && running; i++) {
        const date = start.toISOString().replace(/\.\d+Z$/, "Z");
        const status = await request("GET", `linearschedule?startdate=${date}&duration=240`
          + `&inprogress=${i === 0}&tor=recorder${n}`);
        // Busy or no schedule yet: a recorder asks again a little later (each
        // such request arms the build timer again, so asking back to back
        // would hold the build off).
        if (status !== 200) {
          await harness.sleep(2000);
          break;
        }
        start = new Date(start.getTime() + 4 * 3600000);
      }
    }
  }

  async function operator() {
    let last = Date.now();
    let rebuildAt = Date.now() + 60000;
    while (running) {
      await harness.sleep(5000);
      const text = await (await fetch(tovo.url("UIsettings"))).text();
      const doc = JSON.parse(text);
      if (Date.now() >= rebuildAt) {
        doc.DaysLimit = doc.DaysLimit === 2 ? 3 : 2;
        rebuildAt = Date.now() + 60000;
      }
      await request("POST", "UIsettings", JSON.stringify(doc));
      counts.posts++;
      if (Date.now() - last > 13000) {
        await request("GET", "toggledns");
        counts.toggles++;
        last = Date.now();
      }
    }
  }

  async function resolver() {
    while (running) {
      if (await askDns(tovo.dnsPort, "guide.example.com")) counts.dnsAnswers++;
      await harness.sleep(500);
    }
  }

  const workers = [recorder(1), recorder(2), recorder(3), operator(), resolver()];
  await harness.sleep(WARMUP_MS);
  rss.warm = rssKb(tovo.pid);
  while (Date.now() < until) await harness.sleep(1000);
  rss.end = rssKb(tovo.pid);
  running = false;
  await Promise.all(workers);
  const log = tovo.output();
  const rebuilds = (log.match(/LS:BLS: Build Complete at /g) || []).length;
  let stopError = null;
  try {
    await tovo.stop();
  } catch (e) {
    stopError = e.message;
  }
  await fake.close();
  return { counts, errors, rss, rebuilds, stopError };
}

(async () => {
  const modes = MODE === "both" ? [false, true] : [MODE === "threaded"];
  let failed = false;
  for (const threaded of modes) {
    const r = await soak(threaded);
    const growth = r.rss.warm ? ((r.rss.end - r.rss.warm) / r.rss.warm) * 100 : 0;
    console.log(`== ${threaded ? "threaded" : "single-threaded"} server, ${MINUTES} min`);
    console.log(`requests served   ${r.counts.requests} (${r.counts.busy} answered 503 while busy)`);
    console.log(`errors            ${r.counts.errors}${r.errors.length ? ": " + r.errors.join("; ") : ""}`);
    console.log(`settings posts    ${r.counts.posts}, name-service toggles ${r.counts.toggles}, DNS answers ${r.counts.dnsAnswers}`);
    console.log(`rebuilds          ${r.rebuilds} completed`);
    console.log(`RSS               start ${r.rss.start} kB, warm ${r.rss.warm} kB, end ${r.rss.end} kB (${growth.toFixed(1)}% after warm-up)`);
    if (r.stopError) console.log(`at stop           ${r.stopError}`);
    if (r.counts.errors || r.stopError || growth > 5) failed = true;
  }
  process.exit(failed ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
