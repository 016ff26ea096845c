// Lineups page: preview the antenna lineup of a postal code, choose the
// favourite channels, and keep the lineups in the setting MyLineups.
"use strict";

(() => {
  const { el, clear, show } = Tovo;
  const $ = (id) => document.getElementById(id);

  let saved = [];    // MyLineups as last read or saved
  let lineups = [];  // MyLineups as edited here
  let loaded = false;

  function isDirty() {
    return loaded && !Tovo.sameValue(saved, lineups);
  }

  function updateDirty() {
    const dirty = isDirty();
    $("save-button").disabled = !dirty;
    $("dirty-note").hidden = !dirty;
  }

  function rowsOf(lineup) {
    return Array.isArray(lineup.ChannelList) ? lineup.ChannelList : [];
  }

  function countText(rows) {
    const n = rows.filter((r) => r && r.favorite === true).length;
    return n + " of " + rows.length + " channels chosen";
  }

  // A table of channel rows with a favourite check box each; onChange runs after a change.
  function channelTable(rows, idPrefix, onChange) {
    const body = el("tbody");
    rows.forEach((row, i) => {
      if (!row || typeof row !== "object") return;
      const label = [row.channel, row.name].filter((x) => x).join(" ");
      const box = el("input", {
        attrs: { type: "checkbox", id: idPrefix + "-" + i, "aria-label": "Favourite " + label },
        props: { checked: row.favorite === true },
        on: {
          change: (ev) => {
            row.favorite = ev.target.checked;
            onChange();
          },
        },
      });
      body.append(el("tr", null,
        el("td", { class: "check" }, box),
        el("td", null, el("label", { text: row.channel ?? "", attrs: { for: idPrefix + "-" + i } })),
        el("td", { text: row.name ?? "" }),
        el("td", { text: row.callsign ?? "" }),
        el("td", { text: row.affiliate ?? "" })));
    });
    return el("div", { class: "table-wrap" },
      el("table", { class: "rows" },
        el("thead", null, el("tr", null,
          el("th", { text: "Favourite", attrs: { scope: "col" } }),
          el("th", { text: "Channel", attrs: { scope: "col" } }),
          el("th", { text: "Name", attrs: { scope: "col" } }),
          el("th", { text: "Call sign", attrs: { scope: "col" } }),
          el("th", { text: "Network", attrs: { scope: "col" } }))),
        body));
  }

  function setAll(rows, value) {
    for (const r of rows) if (r && typeof r === "object") r.favorite = value;
  }

  function renderMine() {
    const box = $("mine");
    clear(box);
    if (lineups.length === 0) {
      box.append(el("p", { class: "muted", text: "No lineup yet. Preview a postal code above and add its lineup." }));
    }
    lineups.forEach((lu, idx) => {
      if (!lu || typeof lu !== "object") return;
      const rows = rowsOf(lu);
      const count = el("p", { class: "muted", text: countText(rows) });
      const changed = () => {
        count.textContent = countText(rows);
        updateDirty();
      };
      const name = String(lu.LineupName ?? "");
      box.append(el("fieldset", { class: "card", attrs: { "data-lineup": name } },
        el("legend", { text: name }),
        count,
        el("div", { class: "actions" },
          el("button", { class: "secondary", text: "Choose all", attrs: { type: "button" },
            on: { click: () => { setAll(rows, true); renderMine(); updateDirty(); } } }),
          el("button", { class: "secondary", text: "Choose none", attrs: { type: "button" },
            on: { click: () => { setAll(rows, false); renderMine(); updateDirty(); } } }),
          el("button", { class: "danger", text: "Remove lineup", attrs: { type: "button", "aria-label": "Remove lineup " + name },
            on: { click: () => {
              lineups.splice(idx, 1);
              renderMine();
              updateDirty();
              show($("save-message"), "info", "Lineup " + name + " removed. Save to keep the change.");
            } } })),
        channelTable(rows, "mine" + idx, changed)));
    });
  }

  // The previewed lineup replaces one of the same name; rows that only carry
  // an icon, and the schedule borrowed from another station, are kept.
  function addLineup(preview) {
    const name = preview.LineupName;
    const fresh = Tovo.deepCopy(preview);
    const at = lineups.findIndex((lu) => lu && lu.LineupName === name);
    if (at >= 0) {
      const old = rowsOf(lineups[at]);
      for (const row of rowsOf(fresh)) {
        const match = old.find((o) => o && o.channel === row.channel && o.callsign === row.callsign);
        if (match && match.schedule !== undefined) row.schedule = match.schedule;
      }
      for (const o of old) if (o && o.callsign === "MYICON") fresh.ChannelList.push(o);
      lineups[at] = fresh;
    } else {
      lineups.push(fresh);
    }
    renderMine();
    updateDirty();
    show($("save-message"), "info",
      (at >= 0 ? "Lineup " + name + " replaced." : "Lineup " + name + " added.") + " Save to keep it.");
  }

  function renderPreview(preview, postal) {
    const box = $("preview");
    clear(box);
    const rows = rowsOf(preview);
    const count = el("p", { class: "muted", text: countText(rows) });
    const exists = lineups.some((lu) => lu && lu.LineupName === preview.LineupName);
    box.append(...[
      el("h3", { text: "Lineup " + preview.LineupName + " for " + postal }),
      exists ? el("p", { class: "message warn", text: "This lineup is already among your lineups; adding it again replaces its channel choices." }) : null,
      count,
      el("div", { class: "actions" },
        el("button", { text: exists ? "Replace in my lineups" : "Add to my lineups", attrs: { type: "button", id: "add-button" },
          on: { click: () => { addLineup(preview); clear(box); show($("preview-message"), "", ""); } } }),
        el("button", { class: "secondary", text: "Choose all", attrs: { type: "button" },
          on: { click: () => { setAll(rows, true); renderPreview(preview, postal); } } }),
        el("button", { class: "secondary", text: "Choose none", attrs: { type: "button" },
          on: { click: () => { setAll(rows, false); renderPreview(preview, postal); } } })),
      channelTable(rows, "preview", () => { count.textContent = countText(rows); })].filter((x) => x));
  }

  $("preview-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const input = $("postalcode");
    const postal = input.value.replace(/\s+/g, "").toUpperCase();
    clear($("preview"));
    if (!/^[A-Z0-9][A-Z0-9-]{2,9}$/.test(postal)) {
      input.setAttribute("aria-invalid", "true");
      show($("preview-message"), "bad", "Enter a US ZIP code (5 digits) or a Canadian postal code.");
      input.focus();
      return;
    }
    input.removeAttribute("aria-invalid");
    const button = $("preview-button");
    button.disabled = true;
    show($("preview-message"), "info", "Asking Schedules Direct… this can take up to a minute.");
    let status = 0;
    let body = null;
    try {
      const r = await Tovo.fetchPatiently("/lineupPreview?postalcode=" + encodeURIComponent(postal), { cache: "no-store" });
      status = r.status;
      const text = await r.text();
      try {
        body = JSON.parse(text);
      } catch (e) {
        body = null;
      }
    } catch (e) {
      status = 0;
    }
    button.disabled = false;
    if (status === 200 && body && typeof body === "object" && Array.isArray(body.ChannelList) &&
        typeof body.LineupName === "string") {
      show($("preview-message"), "ok", "Choose the channels the recorders should get, then add the lineup.");
      renderPreview(body, postal);
    } else {
      show($("preview-message"), "bad", Tovo.previewWords(status, body, postal));
    }
  });

  $("save-button").addEventListener("click", async () => {
    const button = $("save-button");
    button.disabled = true;
    show($("save-message"), "info", "Saving…");
    let status;
    const sent = Tovo.deepCopy(lineups);
    try {
      status = await Tovo.saveChanges({ MyLineups: sent });
    } catch (e) {
      show($("save-message"), "bad", e.message);
      updateDirty();
      return;
    }
    const answer = Tovo.saveWords(status);
    if (answer.ok) saved = sent;
    show($("save-message"), answer.ok ? "ok" : "bad", answer.text);
    updateDirty();
  });

  window.addEventListener("beforeunload", (ev) => {
    if (isDirty()) ev.preventDefault();
  });

  (async () => {
    try {
      const doc = await Tovo.getSettings();
      saved = Array.isArray(doc.MyLineups) ? doc.MyLineups : [];
      lineups = Tovo.deepCopy(saved);
      loaded = true;
      renderMine();
      updateDirty();
    } catch (e) {
      show($("mine-message"), "bad", e.message);
    }
  })();
})();
