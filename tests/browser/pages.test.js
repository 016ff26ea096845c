// The operator's pages in a real browser against the real program, which
// talks to a fake Schedules Direct service.
"use strict";

const { test, describe, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startTovo, launchBrowser, waitFor } = require("./harness");
const { startFakeSd, sha1, ACCOUNT, POSTAL, LINEUP, PREVIEW } = require("./fake_sd");

let fake;
let browser;

before(async () => {
  fake = await startFakeSd();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (fake) await fake.close();
});

function settings(extra) {
  return Object.assign({
    sdApiVersion: fake.url,
    TovoDoesDNS: false,
    TovoDelayDNS: false,
    FirstBuildDelay: 0,
    CheckVersion: false,
    SmtpUser: "tovo@example.net",
    SmtpPass: "mail-secret",
  }, extra);
}

// A page that fails the test on any script error.
async function openPage(url) {
  const page = await browser.context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  await page.goto(url);
  return page;
}

async function expectText(page, selector, pattern, ms) {
  let last = "";
  try {
    await waitFor(async () => {
      last = (await page.textContent(selector)) || "";
      return pattern instanceof RegExp ? pattern.test(last) : last === pattern;
    }, selector, ms);
  } catch (e) {
    assert.fail(`${selector} shows "${last}", expected ${pattern}`);
  }
}

// The text of one member's value as it stands in a JSON text.
function rawMember(text, key) {
  const m = new RegExp('"' + key + '"\\s*:\\s*([^,}\\s]+)').exec(text);
  return m && m[1];
}

describe("status, name service and sign-in", () => {
  let tovo;
  before(async () => {
    tovo = await startTovo(settings());
  });
  after(async () => {
    if (tovo) await tovo.stop();
  });

  test("the start page shows the live status", async () => {
    const page = await openPage(tovo.url());
    try {
      await expectText(page, "#tovo-version", /^V1\.40/);
      await expectText(page, "#dns-state", "Name service is off");
      assert.equal(await page.isChecked("#dns-switch"), false);
      assert.equal(await page.textContent("#dns-last"), "never");
      assert.ok(await page.isVisible("#dvr-none"), "no recorder listed yet");
      assert.match(await page.textContent("#build-facts"), /Builder\s*running/);
      assert.match(await page.textContent("#tovo-uptime"), /^\d+:\d\d:\d\d/);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test("the start page gives the guide's address for other TV software", async () => {
    const page = await openPage(tovo.url());
    try {
      // Opened at a loopback address, the page gives Tovo's own address on the network.
      const ip = (await (await fetch(tovo.url("UIsettings"))).json()).Tovo_IP;
      const host = typeof ip === "string" && ip !== "" && ip !== "0.0.0.0" ? ip : "127.0.0.1";
      const address = `http://${host}:${tovo.port}/xmltv.xml`;
      await expectText(page, "#xmltv-address", address);
      assert.equal(await page.getAttribute("#xmltv-link", "href"), address);
      assert.equal(await page.textContent("#xmltv-title"), "Use the guide in other TV software");
      // No schedule is built here: the address answers that there is none yet.
      const r = await fetch(tovo.url("xmltv.xml"));
      assert.equal(r.status, 503);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test("the switch turns the name service on and off", async () => {
    const page = await openPage(tovo.url());
    try {
      await expectText(page, "#dns-state", "Name service is off");
      await page.click("#dns-switch");
      await expectText(page, "#dns-state", "Name service is on");
      await expectText(page, "#dns-message", /name service is on/i);
      let status = await (await fetch(tovo.url("tovostatus"))).json();
      assert.equal(status["Tovo DNS Service"]["_Status"], "Enabled");

      await page.click("#dns-switch");
      await expectText(page, "#dns-state", "Name service is off");
      status = await (await fetch(tovo.url("tovostatus"))).json();
      assert.equal(status["Tovo DNS Service"]["_Status"], "Disabled");
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test("sign-in: a wrong password in words, then the account kept without its password", async () => {
    const page = await openPage(tovo.url("account.html"));
    try {
      await expectText(page, "#current", /No account yet/);
      await page.fill("#username", ACCOUNT.username);
      await page.fill("#password", "not the password");
      const answer = page.waitForResponse((r) => r.url().endsWith("/sdlogin") && r.status() !== 503);
      await page.click("#login-button");
      // 200 from the service plus its code 4003, read by the page as a number.
      assert.equal((await answer).status(), 4203);
      await expectText(page, "#login-message", /user name or the password is wrong.*4203/);
      assert.equal(await page.inputValue("#password"), "");
      assert.ok(!tovo.readSettings().sdusername);

      await page.fill("#password", ACCOUNT.password);
      await page.click("#login-button");
      await expectText(page, "#login-message", /^Signed in/);
      await expectText(page, "#current", "Signed in as viewer.");
      assert.equal(await page.inputValue("#password"), "");

      const stored = await waitFor(() => {
        const s = tovo.readSettings();
        return s.sdsha1pwd ? s : null;
      }, "the account in tovo.json");
      assert.equal(stored.sdusername, ACCOUNT.username);
      assert.equal(stored.sdsha1pwd, sha1(ACCOUNT.password));
      const token = fake.state.requests.filter((r) => r.path === "/token").pop();
      assert.equal(JSON.parse(token.body).password, sha1(ACCOUNT.password));

      // The page keeps nothing of the password.
      const kept = await page.evaluate(() => [localStorage.length, sessionStorage.length, document.documentElement.outerHTML]);
      assert.equal(kept[0], 0);
      assert.equal(kept[1], 0);
      assert.ok(!kept[2].includes(ACCOUNT.password));
      const doc = await (await fetch(tovo.url("UIsettings"))).json();
      assert.equal(doc.sdsha1pwd, "");
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });

  test("answers Tovo gives under load or on a failure, in words", async () => {
    const page = await openPage(tovo.url("account.html"));
    try {
      const cases = [
        // [page, status, expected words, requests the page makes]
        ["login", 503, /busy building the schedule/, 4],
        ["login", 710 + 1984, /could not reach Schedules Direct.*could not connect/, 1],
        ["login", 200 + 4004, /locked after too many failed sign-ins/, 1],
        ["preview", 503, /busy building the schedule/, 4],
        ["preview", 600, /no antenna lineup for the postal code 12345/, 1],
      ];
      for (const [kind, status, words, tries] of cases) {
        let calls = 0;
        const pattern = kind === "login" ? "**/sdlogin" : "**/lineupPreview*";
        await page.route(pattern, (route) => {
          calls++;
          route.fulfill({ status, contentType: "application/json", body: JSON.stringify({ code: status, message: "x" }) });
        });
        if (kind === "login") {
          await page.goto(tovo.url("account.html"));
          await page.fill("#username", "someone");
          await page.fill("#password", "secret");
          await page.click("#login-button");
          await expectText(page, "#login-message", words);
        } else {
          await page.goto(tovo.url("lineups.html"));
          await page.fill("#postalcode", "12345");
          await page.click("#preview-button");
          await expectText(page, "#preview-message", words);
        }
        assert.equal(calls, tries, `${kind} ${status}`);
        await page.unroute(pattern);
      }
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("lineups", () => {
  let tovo;
  before(async () => {
    fake.state.accountLineups = [];
    tovo = await startTovo(settings({ sdusername: ACCOUNT.username, sdsha1pwd: sha1(ACCOUNT.password) }));
  });
  after(async () => {
    if (tovo) await tovo.stop();
  });

  test("preview a postal code, choose favourites, save, and the settings file changes", async () => {
    const page = await openPage(tovo.url("lineups.html"));
    try {
      await expectText(page, "#mine", /No lineup yet/);

      await page.fill("#postalcode", "99999");
      let answer = page.waitForResponse((r) => r.url().includes("lineupPreview") && r.status() !== 503);
      await page.click("#preview-button");
      assert.equal((await answer).status(), 600);
      await expectText(page, "#preview-message", /no antenna lineup for the postal code 99999/);

      await page.fill("#postalcode", POSTAL);
      answer = page.waitForResponse((r) => r.url().includes("lineupPreview") && r.status() !== 503);
      await page.click("#preview-button");
      assert.equal((await answer).status(), 200);
      await page.waitForSelector("#preview-2");
      assert.match(await page.textContent("#preview"), new RegExp(LINEUP));
      await page.uncheck("#preview-1");
      await page.click("#add-button");
      await page.waitForSelector(`fieldset[data-lineup="${LINEUP}"]`);
      await expectText(page, `fieldset[data-lineup="${LINEUP}"] p`, "2 of 3 channels chosen");

      await page.click("#save-button");
      await expectText(page, "#save-message", /^Saved/);
      const want = PREVIEW.map((row, i) => Object.assign({}, row, { favorite: i !== 1 }));
      const saved = await waitFor(() => {
        const s = tovo.readSettings();
        return Array.isArray(s.MyLineups) && s.MyLineups.length === 1 ? s : null;
      }, "MyLineups in tovo.json");
      assert.deepEqual(saved.MyLineups, [{ LineupName: LINEUP, ChannelList: want }]);
      // The browser saw the secrets empty; the file keeps them.
      assert.equal(saved.SmtpPass, "mail-secret");
      assert.equal(saved.sdsha1pwd, sha1(ACCOUNT.password));
      // The build that follows the save brings the account in line.
      await waitFor(() => fake.state.accountLineups.includes(LINEUP), "the lineup added to the account", 15000);

      // Another favourite, then the lineup removed again.
      await page.check(`fieldset[data-lineup="${LINEUP}"] input[type=checkbox] >> nth=1`);
      await page.click(`button[aria-label="Remove lineup ${LINEUP}"]`);
      await expectText(page, "#mine", /No lineup yet/);
      await page.click("#save-button");
      await expectText(page, "#save-message", /^Saved/, 15000);
      await waitFor(() => {
        const s = tovo.readSettings();
        return Array.isArray(s.MyLineups) && s.MyLineups.length === 0;
      }, "MyLineups emptied in tovo.json");
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});

describe("settings", () => {
  let tovo;
  before(async () => {
    tovo = await startTovo(settings({
      // Answers that are not texts stay what they are through a save.
      DnsHosts: { "guide.example.net": "*", "telemetry.example.net": "0.0.0.0", "odd.example.net": null, "flag.example.net": true },
      CmApiKey: "vendor-key",
      MarkAsNew: [["Show1", "Season 3", false], ["Show2", "Premiere", true]],
    }));
  });
  after(async () => {
    if (tovo) await tovo.stop();
  });

  test("edited as inputs, checked before posting, and only the edits change the file", async () => {
    const before = await (await fetch(tovo.url("UIsettings"))).text();
    const page = await openPage(tovo.url("settings.html"));
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST") posts.push(r.url());
    });
    try {
      await page.waitForSelector("#settings-form:not([hidden])");
      assert.equal(await page.inputValue("#f-SmtpPass"), "");
      assert.equal(await page.isChecked("#f-AppendCast"), true);

      // A bad value is caught in the page; nothing goes to the server.
      await page.fill("#f-Server_IP", "300.1.1.1");
      await page.fill("#f-StaticBuildTime", "25:00");
      await page.click("#save-button");
      await expectText(page, "#save-message", /2 settings need fixing/);
      assert.match(await page.textContent("#err-Server_IP"), /IPv4/);
      assert.equal(await page.getAttribute("#f-StaticBuildTime", "aria-invalid"), "true");
      assert.deepEqual(posts, []);

      await page.fill("#f-Server_IP", "127.0.0.1");
      await page.fill("#f-StaticBuildTime", "03:30");
      await page.selectOption("#f-LoggingLevel", "10");
      await page.click("#f-AppendCast");
      await page.fill("#f-RebuildSecs", "3600");
      await page.fill("#f-SDImSize-0", "96");
      const hosts = page.locator('.field[data-key="DnsHosts"]');
      await hosts.getByRole("button", { name: "Add a host" }).click();
      await hosts.getByRole("textbox", { name: "Host name" }).last().fill("updates.example.net");
      await hosts.getByRole("textbox", { name: "Answer" }).last().fill("0.0.0.0");
      const marks = page.locator('.field[data-key="MarkAsNew"]');
      await marks.getByRole("button", { name: "Remove row" }).first().click();
      await page.fill("#f-SmtpPass", "new-mail-secret");

      await page.click("#save-button");
      await expectText(page, "#save-message", /^Saved/);
      assert.equal(await page.inputValue("#f-SmtpPass"), "");
      const after = await waitFor(() => {
        const s = tovo.readSettings();
        return s.LoggingLevel === 10 ? s : null;
      }, "the saved settings in tovo.json");
      assert.equal(after.Server_IP, "127.0.0.1");
      assert.equal(after.StaticBuildTime, "03:30");
      assert.equal(after.AppendCast, false);
      assert.equal(after.RebuildSecs, 3600);
      assert.deepEqual(after.SDImSize, [96, 54]);
      const was = JSON.parse(before);
      assert.deepEqual(after.DnsHosts, Object.assign({}, was.DnsHosts, { "updates.example.net": "0.0.0.0" }));
      assert.deepEqual(after.MarkAsNew, [["Show2", "Premiere", true]]);
      assert.equal(after.SmtpPass, "new-mail-secret");
      assert.equal(JSON.parse(before).CmApiKey, "");  // never shown to the browser
      assert.equal(after.CmApiKey, "vendor-key");  // nor lost by a save

      // Everything else is as Tovo had it, numbers written as they were.
      const edited = new Set(["Server_IP", "StaticBuildTime", "LoggingLevel", "AppendCast", "RebuildSecs",
        "SDImSize", "DnsHosts", "MarkAsNew", "SmtpPass", "sdsha1pwd", "debugToken", "CmApiKey", "DVR_States"]);
      // Same keys in the same order; keys the file lacked come last, and only edited ones.
      assert.deepEqual(Object.keys(after).filter((k) => k in was), Object.keys(was));
      assert.deepEqual(Object.keys(after).filter((k) => !(k in was) && !edited.has(k)), []);
      for (const k of Object.keys(was)) {
        if (!edited.has(k)) assert.deepEqual(after[k], was[k], k);
      }
      const file = require("node:fs").readFileSync(require("node:path").join(tovo.dir, "tovo.json"), "utf8");
      assert.equal(rawMember(file, "Tovo_NewVer"), rawMember(before, "Tovo_NewVer"));

      // Answers the program gives only under load, in words.
      await page.route("**/UIsettings", (route) =>
        route.request().method() === "POST" ? route.fulfill({ status: 503, body: "" }) : route.continue());
      await page.fill("#f-RebuildSecs", "7200");
      await page.click("#save-button");
      await expectText(page, "#save-message", /busy building the schedule.*Nothing was saved/);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.close();
    }
  });
});
