// The guide grid and the name-service view in a real browser, against the
// real program with a schedule built from the fake guide-data service. The
// browser runs in Chicago's time zone, so local times differ from UTC.
//
// With TOVO_SCREENSHOTS=<folder>, both pages are also photographed at phone
// and desktop widths.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const dgram = require("node:dgram");
const path = require("node:path");
const { startTovo, launchBrowser, waitFor } = require("./harness");
const { startFakeSd, sha1, ACCOUNT, LINEUP, PREVIEW } = require("./fake_sd");

const ZONE = "America/Chicago";
const DAY = 24 * 3600 * 1000;

let fake;
let browser;
let tovo;

// The grid opens tomorrow at half past six in the evening (UTC): inside the
// schedule the fake serves, whatever time the test runs.
const todayUtc = Date.parse(new Date().toISOString().slice(0, 10) + "T00:00:00Z");
const windowStart = todayUtc + DAY + 18.5 * 3600 * 1000;

const localTimeText = new Intl.DateTimeFormat("en-US", { timeZone: ZONE, hour: "numeric", minute: "2-digit" });
// "1:30 PM" as a pattern: browsers put one kind of space or another before "PM".
const localTime = { format: (t) => localTimeText.format(t).replace(/\s/g, "\\s") };
const utcMinute = (t) => new Date(t).toISOString().slice(0, 16).replace("T", " ");

before(async () => {
  fake = await startFakeSd();
  browser = await launchBrowser({ timezoneId: ZONE, locale: "en-US" });
  tovo = await startTovo({
    sdApiVersion: fake.url,
    sdusername: ACCOUNT.username,
    sdsha1pwd: sha1(ACCOUNT.password),
    MyLineups: [{ LineupName: LINEUP, ChannelList: PREVIEW.map((row) => Object.assign({ favorite: true }, row)) }],
    DaysLimit: 3,
    FirstBuildDelay: 1,
    CheckVersion: false,
    // The name service on loopback only, like the web server.
    Server_IP: "127.0.0.1",
    TovoDoesDNS: true,
    TovoDelayDNS: false,
    DnsHosts: {
      "guide.example.net": "*",
      "blocked.example.net": "0.0.0.0",
      "alias.example.net": "guide.example.net",
      "broken.example.net": "300.1.1.1",
      "<i>x</i>.example.net": "0.0.0.0",
    },
  });
  // The first build runs a second after the start.
  const iso = new Date(windowStart).toISOString();
  await waitFor(async () => {
    const doc = await (await fetch(tovo.url("guide.json?start=" + iso))).json();
    return doc.Channels.length === 3 && doc.Channels.every((ch) => ch.Airings.length > 0);
  }, "the first schedule build", 60000);
});

after(async () => {
  if (tovo) await tovo.stop();
  if (browser) await browser.close();
  if (fake) await fake.close();
});

async function openPage(url, viewport) {
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(url);
  return page;
}

// The program button of a channel's row whose text holds `words`.
function program(page, channel, words) {
  return page.locator("#guide-rows tr", { has: page.locator("th", { hasText: channel }) })
    .locator("button.airing", { hasText: words });
}

// Where a program sits, in half-hour columns from the window's start.
async function columns(page, button) {
  return page.evaluate((b) => {
    const heads = document.querySelectorAll("#guide-times th");
    const first = heads[1].getBoundingClientRect();
    const r = b.getBoundingClientRect();
    return { at: (r.left - first.left) / first.width, span: r.width / first.width };
  }, await button.elementHandle());
}

function near(got, want, what) {
  assert.ok(Math.abs(got - want) < 0.05, `${what}: ${got} columns, expected ${want}`);
}

// Sends an A query from `from` and waits for the answer.
function askName(name, from) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket("udp4");
    const q = [Buffer.from([0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0])];
    for (const label of name.split(".")) q.push(Buffer.from([label.length]), Buffer.from(label, "latin1"));
    q.push(Buffer.from([0, 0, 1, 0, 1]));
    const timer = setTimeout(() => {
      sock.close();
      reject(new Error("no answer for " + name));
    }, 3000);
    sock.on("message", () => {
      clearTimeout(timer);
      sock.close();
      resolve();
    });
    sock.bind(0, from, () => sock.send(Buffer.concat(q), tovo.dnsPort, "127.0.0.1"));
  });
}

describe("guide grid", () => {
  test("shows the channels and programs at their times, moves a day on, and opens a program's details", async () => {
    const page = await openPage(tovo.url("guide.html?start=" + new Date(windowStart).toISOString()));
    try {
      await page.waitForSelector("#guide-rows tr");
      // Rows and columns are headed for a screen reader: three channels, six half hours.
      assert.equal(await page.getByRole("rowheader").count(), 3);
      assert.equal(await page.getByRole("columnheader").count(), 7);
      assert.match(await page.getByRole("rowheader").nth(0).textContent(), /^3\.1\s*WISCDT$/);
      assert.match(await page.getByRole("rowheader").nth(2).textContent(), /^21\.1\s*WHADT$/);
      // The icons come from Tovo itself.
      const icon = page.locator("#guide-rows th img").first();
      assert.equal(await icon.getAttribute("src"), "/sdicons/3.1.png");
      await waitFor(() => icon.evaluate((img) => img.complete && img.naturalWidth > 0), "the channel icon");
      // Local times: 18:30 UTC is 12:30 or 1:30 in Chicago.
      assert.match(await page.getByRole("columnheader").nth(1).textContent(), new RegExp(localTime.format(windowStart) + "$"));

      // The fixture's airings in the window: "Feature Film" on channel 15.1
      // from 19:00 to 20:30 UTC; "Nature Watch" on 21.1, which began at 18:00
      // and is cut at the window's start; a new "Morning <Edition>" on 3.1
      // at 20:00.
      const film = program(page, "15.1", "Feature Film").first();
      let where = await columns(page, film);
      near(where.at, 1, "Feature Film starts");
      near(where.span, 3, "Feature Film lasts");
      const nature = program(page, "21.1", "Nature Watch").first();
      where = await columns(page, nature);
      near(where.at, 0, "Nature Watch starts");
      near(where.span, 3, "Nature Watch lasts");
      assert.match(await nature.textContent(), new RegExp(localTime.format(windowStart - 30 * 60000)));
      const morning = program(page, "3.1", "Morning <Edition>");
      assert.equal(await morning.count(), 1);
      near((await columns(page, morning)).at, 3, "Morning <Edition> starts");
      assert.match(await morning.textContent(), /^New/);
      assert.match(await morning.textContent(), new RegExp(utcMinute(windowStart + 90 * 60000)));
      assert.equal(await page.locator("#guide i").count(), 0, "the title stays text");

      // The details, from the keyboard; Escape closes them and gives the focus back.
      await morning.focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog");
      await dialog.waitFor();
      assert.equal(await page.textContent("#d-title"), "Morning <Edition>");
      assert.equal(await page.textContent("#d-episode"), `"${utcMinute(windowStart + 90 * 60000)}."`);
      const facts = await page.textContent("#d-facts");
      assert.match(facts, /Channel3\.1 WISCDT/);
      assert.match(facts, new RegExp("Starts.*" + localTime.format(windowStart + 90 * 60000)));
      assert.match(facts, new RegExp("Ends.*" + localTime.format(windowStart + 120 * 60000)));
      assert.match(facts, /Duration30 min/);
      assert.match(facts, /RatingTVPG/);
      assert.match(facts, /AiringNew/);
      assert.match(facts, /Picture and soundHD, CC, Stereo/);
      assert.match(await page.textContent("#d-copy"), /Morning <Edition>: the show of/);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
      assert.ok(await morning.evaluate((b) => b === document.activeElement), "focus back on the program");

      // Arrow keys move along the row.
      await page.keyboard.press("ArrowRight");
      assert.match(await page.evaluate(() => document.activeElement.textContent), /Cats & Dogs/);

      // A day on: the same shows, a day later, in the same places.
      const label = await page.textContent("#window-label");
      await page.click("#day-on");
      await expectChanged(page, "#window-label", label);
      const next = program(page, "3.1", utcMinute(windowStart + DAY + 90 * 60000));
      await next.waitFor();
      assert.match(await next.textContent(), /Morning <Edition>/);
      near((await columns(page, next)).at, 3, "the next day's Morning <Edition> starts");
      assert.match(page.url(), new RegExp("start=" + encodeURIComponent(new Date(windowStart + DAY).toISOString())));

      // An hour on, then back to the first day by its date: the same time of day.
      await page.click("#hour-on");
      await waitFor(() => page.url().includes(encodeURIComponent(new Date(windowStart + DAY + 3600000).toISOString())),
        "the window an hour later");
      await page.fill("#jump-date", await page.evaluate((t) => {
        const d = new Date(t);
        return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
      }, windowStart));
      await page.click("#jump-form button[type=submit]");
      await waitFor(() => page.url().includes(encodeURIComponent(new Date(windowStart + 3600000).toISOString())),
        "the window on the chosen date");
      // Feature Film began half an hour before this window: cut at its left edge.
      const cut = program(page, "15.1", "Feature Film").first();
      await cut.waitFor();
      where = await columns(page, cut);
      near(where.at, 0, "Feature Film, begun, starts");
      near(where.span, 2, "Feature Film, begun, lasts");
      assert.match(await cut.getAttribute("class"), /\bbefore\b/);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

async function expectChanged(page, selector, was) {
  await waitFor(async () => (await page.textContent(selector)) !== was, selector + " to change");
}

// The service runs once the first build is done.
function nameServiceRunning() {
  return waitFor(async () => {
    const status = await (await fetch(tovo.url("tovostatus"))).json();
    return status["Tovo DNS Service"]["_Status"] === "Enabled";
  }, "the name service");
}

describe("name-service view", () => {
  test("lists the queries sent to the name service with how each was answered", async () => {
    const asked = [
      ["guide.example.net", "127.0.0.1", "table", "127.0.0.1"],
      ["blocked.example.net", "127.0.0.1", "blocked", "0.0.0.0"],
      ["alias.example.net", "127.0.0.2", "alias", "127.0.0.1"],
      ["broken.example.net", "127.0.0.2", "failed", "no address"],
      ["localhost", "127.0.0.1", "forwarded", "127.0.0.1"],
      ["<i>x</i>.example.net", "127.0.0.1", "blocked", "0.0.0.0"],
    ];
    await nameServiceRunning();
    for (const [name, from] of asked) await askName(name, from);

    const page = await openPage(tovo.url("dns.html"));
    try {
      await waitFor(async () => (await page.locator("#queries-rows tr").count()) === asked.length, "the queries listed");
      const rows = await page.locator("#queries-rows tr").evaluateAll((trs) =>
        trs.map((tr) => [tr.cells[0].textContent, tr.querySelector(".pill").textContent,
          tr.querySelector(".dns-address").textContent, tr.querySelector(".dns-client").textContent]));
      // Newest first.
      const want = asked.slice().reverse();
      for (let i = 0; i < want.length; i++) {
        const [name, from, answer, address] = want[i];
        assert.deepEqual(rows[i], [name, answer, address, from], name);
      }
      assert.equal(await page.locator("#queries-rows i").count(), 0, "names stay text");
      assert.match(await page.textContent("#dns-on"), /on/);

      const clients = await page.locator("#clients-rows tr").evaluateAll((trs) =>
        trs.map((tr) => Array.from(tr.cells, (td) => td.textContent).slice(0, 2)));
      assert.deepEqual(clients.sort(), [["127.0.0.1", "4"], ["127.0.0.2", "2"]]);

      // One device's queries; the page keeps the choice as it refreshes.
      await page.selectOption("#dns-client", "127.0.0.2");
      assert.equal(await page.locator("#queries-rows tr").count(), 2);
      await askName("guide.example.net", "127.0.0.1");
      await waitFor(async () => (await page.locator("#clients-rows tr", { hasText: "127.0.0.1" }).locator("td").first().textContent()) === "5",
        "the page to refresh", 12000);
      assert.equal(await page.inputValue("#dns-client"), "127.0.0.2");
      assert.equal(await page.locator("#queries-rows tr").count(), 2);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("screenshots", { skip: !process.env.TOVO_SCREENSHOTS }, () => {
  test("both pages at phone and desktop widths", async () => {
    const dir = process.env.TOVO_SCREENSHOTS;
    // Something for the name-service view to show, also when this test runs alone.
    await nameServiceRunning();
    for (const [name, from] of [["guide.example.net", "127.0.0.1"], ["alias.example.net", "127.0.0.2"],
      ["blocked.example.net", "127.0.0.1"], ["broken.example.net", "127.0.0.2"]]) {
      await askName(name, from);
    }
    const sizes = { phone: { width: 390, height: 844 }, desktop: { width: 1280, height: 800 } };
    for (const [name, viewport] of Object.entries(sizes)) {
      const grid = await openPage(tovo.url("guide.html"), viewport);
      await grid.waitForSelector("#guide-rows button.airing");
      await grid.screenshot({ path: path.join(dir, `guide-${name}.png`) });
      await grid.locator("#guide-rows button.airing.new").first().click();
      await grid.getByRole("dialog").waitFor();
      await grid.screenshot({ path: path.join(dir, `guide-details-${name}.png`) });
      await grid.close();

      const dns = await openPage(tovo.url("dns.html"), viewport);
      await dns.waitForSelector("#queries-rows tr");
      await dns.screenshot({ path: path.join(dir, `dns-${name}.png`), fullPage: true });
      await dns.close();
    }
  });
});
