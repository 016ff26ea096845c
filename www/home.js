// Start page: the live status of Tovo, refreshed every few seconds.
"use strict";

(() => {
  const { el, clear, show } = Tovo;
  const $ = (id) => document.getElementById(id);

  const REFRESH_MS = 5000;
  const REFRESH_BUILDING_MS = 2000;
  let timer = null;
  let busy = false;

  function text(node, value, fallback) {
    node.textContent = value === undefined || value === null || value === "" ? fallback || "–" : String(value);
  }

  function showDns(dns) {
    const on = dns["_Status"] === "Enabled";
    const sw = $("dns-switch");
    sw.checked = on;
    sw.setAttribute("aria-checked", on ? "true" : "false");
    if (!busy) sw.disabled = false;
    $("dns-state").textContent = on ? "Name service is on" : "Name service is off";
    text($("dns-last"), dns.LastReq === "Never." ? "never" : dns.LastReq);
    text($("dns-error"), dns.LastErr === "None." ? "none" : dns.LastErr);
  }

  const BUILD_LABELS = [
    ["BuilderAlive", "Builder"],
    ["BuildTime", "Build"],
    ["StartTime", "Last build began"],
    ["LastBuild", "Last schedule"],
    ["ProgSched", "Airings"],
    ["ProgCache", "Program cache"],
    ["SchdStart", "Schedule begins"],
    ["SchedEnds", "Schedule ends"],
    ["NextBuild", "Next build"],
    ["AutoBuild", "Daily build"],
    ["DaysLimit", "Days asked for"],
  ];

  // Returns whether a build is running.
  function showBuild(info) {
    const facts = $("build-facts");
    clear(facts);
    const progress = /^Rebuilding\.\.\.\s*(\d+(?:\.\d+)?)\s*%/.exec(info.BuildTime || "");
    $("build-progress").hidden = !progress;
    if (progress) {
      const pct = Math.max(0, Math.min(100, Number(progress[1])));
      $("build-bar").value = pct;
      $("build-bar-label").textContent = "Rebuilding the schedule: " + pct + "%";
    }
    for (const [key, label] of BUILD_LABELS) {
      if (!(key in info)) continue;
      let value = info[key];
      if (key === "BuilderAlive") value = value ? "running" : "stopped";
      if (key === "BuildTime" && progress) continue;
      if ((key === "NextBuild" || key === "AutoBuild") && value === "Not Scheduled.") value = "not scheduled";
      const dd = el("dd", { text: value === "" || value === undefined || value === null ? "–" : value });
      if (key === "BuilderAlive" && !info[key]) dd.className = "pill off";
      facts.append(el("dt", { text: label }), dd);
    }
    return !!progress;
  }

  function showRecorders(doc) {
    const rows = $("dvr-rows");
    clear(rows);
    let n = 0;
    for (const [addr, v] of Object.entries(doc)) {
      if (!v || typeof v !== "object" || !("Last_Rqst" in v)) continue;
      n++;
      rows.append(el("tr", null,
        el("th", { text: addr, attrs: { scope: "row" } }),
        el("td", { text: v.Last_Rqst }),
        el("td", { text: v.FirstRqst }),
        el("td", { text: v["__Elapsed"] }),
        el("td", { text: v.RequstNum }),
        el("td", { text: v.ListIndex })));
    }
    $("dvr-table").hidden = n === 0;
    $("dvr-none").hidden = n !== 0;
  }

  function showGeneral(doc) {
    const svc = doc["Services List"] || {};
    text($("chan-count"), svc.Channels, "no channel list yet");
    text($("chan-built"), svc.BuildTime);
    const gen = doc["Tovo General"] || {};
    text($("tovo-version"), gen["  Version"]);
    // Whole seconds are enough here.
    const up = gen["  Up-Time"];
    text($("tovo-uptime"), typeof up === "string" ? up.replace(/\.\d+$/, "") : up);
    text($("tovo-started"), gen.StartTime);
    text($("tovo-web"), gen.WebServer === "Not Started." ? "not started" : gen.WebServer);
    text($("tovo-dir"), gen.Directory);
    text($("generated"), doc.Generated);
  }

  // Returns whether the status could be read.
  async function refresh() {
    clearTimeout(timer);
    let building = false;
    let fresh = false;
    try {
      const r = await fetch("/tovostatus", { cache: "no-store" });
      if (!r.ok) throw new Error("Could not read the status (code " + r.status + ").");
      const doc = await r.json();
      showDns(doc["Tovo DNS Service"] || {});
      building = showBuild(doc["Schedule Build Info"] || {});
      showRecorders(doc);
      showGeneral(doc);
      show($("status-message"), "", "");
      fresh = true;
    } catch (e) {
      show($("status-message"), "bad", e instanceof TypeError ? Tovo.NO_ANSWER : e.message);
    }
    if (!document.hidden) timer = setTimeout(refresh, building ? REFRESH_BUILDING_MS : REFRESH_MS);
    return fresh;
  }

  async function toggleDns() {
    const sw = $("dns-switch");
    const wanted = sw.checked;
    busy = true;
    sw.disabled = true;
    show($("dns-message"), "info", wanted ? "Starting the name service…" : "Stopping the name service…");
    try {
      const r = await fetch("/toggledns", { cache: "no-store" });
      if (!r.ok) throw new Error("Tovo could not switch the name service (code " + r.status + ").");
    } catch (e) {
      sw.checked = !wanted;
      show($("dns-message"), "bad", e instanceof TypeError ? Tovo.NO_ANSWER : e.message);
      busy = false;
      await refresh();
      return;
    }
    busy = false;
    if (!(await refresh())) return;
    // The switch asks Tovo to flip whatever state it is in; say what came of it.
    if (sw.checked === wanted) {
      show($("dns-message"), "ok",
        (wanted ? "The name service is on." : "The name service is off.") +
        " Tovo keeps this in its settings file at its next save.");
    } else {
      show($("dns-message"), "warn",
        wanted ? "The name service did not start. See the last error below and the log."
               : "The name service is still running.");
    }
  }

  // The guide's address for other TV software: the one this page was opened
  // at, unless that is a loopback name that only this computer understands;
  // then Tovo's own address on the network, as its settings hold it.
  async function showXmltvAddress() {
    let host = location.host;
    if (/^(localhost|127\.|\[::1\]$)/i.test(location.hostname)) {
      try {
        const ip = (await Tovo.getSettings()).Tovo_IP;
        if (typeof ip === "string" && ip !== "" && ip !== "0.0.0.0") {
          host = ip + (location.port ? ":" + location.port : "");
        }
      } catch (e) {
        // The page's own address will do.
      }
    }
    const address = location.protocol + "//" + host + "/xmltv.xml";
    $("xmltv-address").textContent = address;
    $("xmltv-link").href = address;
  }

  $("dns-switch").addEventListener("change", toggleDns);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) refresh();
  });
  refresh();
  showXmltvAddress();
})();
