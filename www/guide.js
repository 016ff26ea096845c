// The guide grid: channels as rows, half hours across, each program a button
// as wide as it lasts, placed in the column of the half hour it starts in.
// Fed by /guide.json; times come in UTC and are shown in this device's time.
"use strict";

(() => {
  const { el, clear, show } = Tovo;
  const $ = (id) => document.getElementById(id);

  const MINUTE = 60 * 1000;
  const HALF_HOUR = 30 * MINUTE;
  const HOUR = 60 * MINUTE;

  const timeText = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
  const dayText = new Intl.DateTimeFormat(undefined, { weekday: "short", month: "short", day: "numeric" });
  const longDayText = new Intl.DateTimeFormat(undefined, {
    weekday: "long", month: "long", day: "numeric", year: "numeric",
  });

  // A phone shows three hours and scrolls sideways; wide screens show more.
  function hoursToShow() {
    const width = document.documentElement.clientWidth;
    return width >= 1600 ? 6 : width >= 1200 ? 4 : 3;
  }

  // The start of the half hour (in this device's time) that `t` falls in.
  function halfHourOf(t) {
    const d = new Date(t);
    d.setMinutes(d.getMinutes() < 30 ? 0 : 30, 0, 0);
    return d.getTime();
  }

  function sameDay(a, b) {
    return new Date(a).toDateString() === new Date(b).toDateString();
  }

  function isoDate(t) {
    const d = new Date(t);
    const two = (n) => String(n).padStart(2, "0");
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
  }

  function durationText(minutes) {
    const h = Math.floor(minutes / 60);
    const m = minutes % 60;
    if (h === 0) return m + " min";
    return m === 0 ? h + " h" : h + " h " + m + " min";
  }

  function spanText(from, to) {
    return timeText.format(from) + "\u2013" + timeText.format(to);
  }

  const hours = hoursToShow();
  let start = halfHourOf(Date.now());
  let opener = null;   // the program button whose details are open
  let loads = 0;       // answers to older requests are dropped

  const wanted = Date.parse(new URLSearchParams(location.search).get("start") || "");
  if (!Number.isNaN(wanted)) start = halfHourOf(wanted);

  function windowEnd() {
    return start + hours * HOUR;
  }

  function showWindow() {
    const end = windowEnd();
    const until = sameDay(start, end - 1) ? timeText.format(end) : dayText.format(end) + ", " + timeText.format(end);
    $("window-label").textContent = longDayText.format(start) + ", " + timeText.format(start) + " \u2013 " + until;
    $("guide-caption").textContent = "Guide from " + $("window-label").textContent;
    $("jump-date").value = isoDate(start);
  }

  function timeHeaders() {
    const row = $("guide-times");
    clear(row);
    row.append(el("th", { class: "chan", text: "Channel", attrs: { scope: "col" } }));
    for (let c = 0; c < hours * 2; c++) {
      const t = start + c * HALF_HOUR;
      const th = el("th", { attrs: { scope: "col" } });
      // The date where the grid begins and where a new day begins.
      if (c === 0 || new Date(t).getHours() + new Date(t).getMinutes() === 0) {
        th.append(el("span", { class: "col-day", text: dayText.format(t) }), " ");
      }
      th.append(timeText.format(t));
      row.append(th);
    }
  }

  function channelHeader(ch) {
    const th = el("th", { class: "chan", attrs: { scope: "row" } });
    let icon = null;
    if (ch.Icon) {
      icon = el("img", { attrs: { src: ch.Icon, alt: "", width: 36, height: 27, loading: "lazy" } });
      icon.addEventListener("error", () => icon.remove());
    }
    const id = el("div", { class: "chan-id" }, icon,
      el("span", { class: "chan-num", text: ch.Channel }), " ",
      el("span", { class: "chan-call", text: ch.DisplayName }));
    th.append(id);
    return th;
  }

  function programButton(a, ch, from, to, begins, ends) {
    const isNew = a.AiringType === "New";
    const episode = (a.EpisodeTitle || "").trim();
    const b = el("button", {
      class: "airing" + (isNew ? " new" : "") + (begins < from ? " before" : "") + (ends > to ? " after" : ""),
      attrs: { type: "button", "aria-haspopup": "dialog", "data-from": from, "data-to": to },
    },
    el("span", { class: "a-title" }, isNew ? el("span", { class: "a-new", text: "New" }) : null, a.Title),
    el("span", { class: "a-sub", text: spanText(begins, ends) + (episode ? " \u00b7 " + episode : "") }));
    b.addEventListener("click", () => openDetails(a, ch, b));
    return b;
  }

  function channelRow(ch) {
    const tr = el("tr", null, channelHeader(ch));
    const cells = [];
    for (let c = 0; c < hours * 2; c++) {
      const td = el("td");
      cells.push(td);
      tr.append(td);
    }
    const end = windowEnd();
    for (const a of ch.Airings) {
      const begins = Date.parse(a.AiringTime);
      const ends = begins + a.Duration * MINUTE;
      const from = Math.max(begins, start);
      const to = Math.min(ends, end);
      const col = Math.floor((from - start) / HALF_HOUR);
      if (Number.isNaN(begins) || col < 0 || col >= cells.length) continue;
      const b = programButton(a, ch, from, to, begins, ends);
      // Placed within the column it starts in, as wide as it lasts.
      b.style.left = ((from - start - col * HALF_HOUR) / HALF_HOUR) * 100 + "%";
      b.style.width = (Math.max(to - from, 0) / HALF_HOUR) * 100 + "%";
      cells[col].append(b);
    }
    return tr;
  }

  function render(doc) {
    const table = $("guide");
    table.style.setProperty("--cols", String(hours * 2));
    timeHeaders();
    const rows = $("guide-rows");
    clear(rows);
    let programs = 0;
    for (const ch of doc.Channels) {
      rows.append(channelRow(ch));
      programs += ch.Airings.length;
    }
    $("guide-scroll").hidden = doc.Channels.length === 0;
    if (doc.Channels.length === 0) {
      show($("guide-message"), "info",
        "There is no channel list yet. Sign in on the account page and choose channels on the lineups page; " +
        "Tovo then builds the guide.");
    } else if (!doc.ScheduleStart) {
      show($("guide-message"), "info", "There is no schedule yet. Tovo shows it here once a build has finished.");
    } else if (programs === 0) {
      const from = Date.parse(doc.ScheduleStart);
      const to = Date.parse(doc.ScheduleEnd);
      show($("guide-message"), "info", "Nothing in this window. The schedule runs from " +
        dayText.format(from) + ", " + timeText.format(from) + " to " + dayText.format(to) + ", " + timeText.format(to) + ".");
    } else {
      show($("guide-message"), "", "");
    }
    placeNowLine();
  }

  async function load() {
    const mine = ++loads;
    showWindow();
    const iso = new Date(start).toISOString();
    history.replaceState(null, "", "?start=" + encodeURIComponent(iso));
    $("guide").setAttribute("aria-busy", "true");
    try {
      const r = await fetch("/guide.json?start=" + encodeURIComponent(iso) + "&hours=" + hours, { cache: "no-store" });
      if (!r.ok) throw new Error("Could not read the guide (code " + r.status + ").");
      const doc = await r.json();
      if (mine !== loads) return;
      render(doc);
    } catch (e) {
      if (mine !== loads) return;
      show($("guide-message"), "bad", e instanceof TypeError ? Tovo.NO_ANSWER : e.message);
    } finally {
      if (mine === loads) $("guide").removeAttribute("aria-busy");
    }
  }

  // The red line at the current time, when it is inside the window.
  function placeNowLine() {
    const line = $("now-line");
    const now = Date.now();
    const first = $("guide-times").children[1];
    if (!first || now < start || now >= windowEnd() || $("guide-scroll").hidden) {
      line.hidden = true;
      return;
    }
    const inner = $("guide-inner").getBoundingClientRect();
    const col = first.getBoundingClientRect();
    line.style.left = col.left - inner.left + ((now - start) / HALF_HOUR) * col.width + "px";
    line.hidden = false;
  }

  function fact(label, value) {
    return [el("dt", { text: label }), el("dd", { text: value })];
  }

  function openDetails(a, ch, button) {
    opener = button;
    const begins = Date.parse(a.AiringTime);
    const ends = begins + a.Duration * MINUTE;
    const features = [a.HD && "HD", a.CC && "CC", a.Stereo && "Stereo"].filter(Boolean);
    const rating = a.TVRating && a.TVRating !== "None" ? a.TVRating : "Not rated";
    $("d-title").textContent = a.Title;
    const episode = (a.EpisodeTitle || "").trim();
    $("d-episode").textContent = episode;
    $("d-episode").hidden = !episode;
    const facts = $("d-facts");
    clear(facts);
    facts.append(
      ...fact("Channel", ch.Channel + " " + ch.DisplayName),
      ...fact("Starts", dayText.format(begins) + ", " + timeText.format(begins)),
      ...fact("Ends", (sameDay(begins, ends) ? "" : dayText.format(ends) + ", ") + timeText.format(ends)),
      ...fact("Duration", durationText(a.Duration)),
      ...fact("Rating", rating),
      ...fact("Airing", a.AiringType === "New" ? "New" : "Repeat"),
      ...fact("Picture and sound", features.length ? features.join(", ") : "Not stated"));
    $("d-copy").textContent = a.Copy || "";
    $("details").showModal();
  }

  const details = $("details");
  $("d-close").addEventListener("click", () => details.close());
  // A click on the dimmed page around the dialog closes it too.
  details.addEventListener("click", (e) => {
    if (e.target === details) details.close();
  });
  details.addEventListener("close", () => {
    if (opener && opener.isConnected) opener.focus();
    opener = null;
  });

  // Arrow keys: along a row, or to the program at the same time in the next row.
  $("guide-rows").addEventListener("keydown", (e) => {
    const b = e.target.closest && e.target.closest("button.airing");
    if (!b) return;
    const programs = (row) => Array.from(row.querySelectorAll("button.airing"));
    let target = null;
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      const list = programs(b.closest("tr"));
      target = list[list.indexOf(b) + (e.key === "ArrowRight" ? 1 : -1)];
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      let row = b.closest("tr");
      do {
        row = e.key === "ArrowUp" ? row.previousElementSibling : row.nextElementSibling;
      } while (row && !row.querySelector("button.airing"));
      if (row) {
        const at = Number(b.dataset.from);
        const list = programs(row);
        target = list.find((x) => Number(x.dataset.from) <= at && at < Number(x.dataset.to)) ||
          list.reduce((best, x) => (Math.abs(Number(x.dataset.from) - at) < Math.abs(Number(best.dataset.from) - at) ? x : best));
      }
    }
    if (target) {
      e.preventDefault();
      target.focus();
    }
  });

  function moveTo(t) {
    start = halfHourOf(t);
    load();
  }

  function moveDays(n) {
    const d = new Date(start);
    d.setDate(d.getDate() + n);
    moveTo(d.getTime());
  }

  $("day-back").addEventListener("click", () => moveDays(-1));
  $("day-on").addEventListener("click", () => moveDays(1));
  $("hour-back").addEventListener("click", () => moveTo(start - HOUR));
  $("hour-on").addEventListener("click", () => moveTo(start + HOUR));
  $("now").addEventListener("click", () => moveTo(Date.now()));
  $("jump-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec($("jump-date").value);
    if (!m) return;
    // The same time of day on the chosen date.
    const was = new Date(start);
    moveTo(new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), was.getHours(), was.getMinutes()).getTime());
  });

  window.addEventListener("resize", placeNowLine);
  setInterval(placeNowLine, 30 * 1000);
  load();
})();
