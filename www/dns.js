// What the recorders ask Tovo's name service: the latest queries and the
// devices that asked, refreshed every few seconds like the status page.
"use strict";

(() => {
  const { el, clear, show } = Tovo;
  const $ = (id) => document.getElementById(id);

  const REFRESH_MS = 5000;
  const KINDS = new Set(["table", "alias", "blocked", "forwarded", "failed"]);
  let timer = null;
  let last = null;   // the latest answer, shown again when the filter changes

  const timeText = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit", second: "2-digit" });
  const dayTimeText = new Intl.DateTimeFormat(undefined, {
    month: "short", day: "numeric", hour: "numeric", minute: "2-digit", second: "2-digit",
  });

  // Today's times alone, older ones with their date.
  function when(iso) {
    const t = new Date(iso);
    if (Number.isNaN(t.getTime())) return "–";
    return t.toDateString() === new Date().toDateString() ? timeText.format(t) : dayTimeText.format(t);
  }

  // A host name that may break after its dots, put in as text.
  function nameCell(name) {
    const td = el("td", { class: "dns-name" });
    name.split(".").forEach((label, i) => {
      if (i > 0) td.append(".", el("wbr"));
      td.append(label);
    });
    return td;
  }

  function answerPill(kind) {
    const k = KINDS.has(kind) ? kind : "failed";
    return el("span", { class: "pill k-" + k, text: kind });
  }

  function showClients(doc) {
    const rows = $("clients-rows");
    clear(rows);
    for (const c of doc.Clients) {
      rows.append(el("tr", null,
        el("th", { text: c.Client, attrs: { scope: "row" } }),
        el("td", { text: c.Queries }),
        el("td", { class: "nowrap", text: when(c.Last) })));
    }
    $("clients-table").hidden = doc.Clients.length === 0;
    $("clients-none").hidden = doc.Clients.length !== 0;
    const gone = doc.ClientsForgotten || 0;
    $("clients-forgotten").hidden = gone === 0;
    $("clients-forgotten").textContent = gone + " more device" + (gone === 1 ? "" : "s") +
      " asked earlier; the ones heard from least recently are no longer counted.";

    // The filter keeps its choice while the device is known.
    const select = $("dns-client");
    const chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    const known = doc.Clients.map((c) => c.Client).sort();
    if (chosen && !known.includes(chosen)) known.push(chosen);
    for (const addr of known) select.append(el("option", { text: addr, attrs: { value: addr } }));
    select.value = chosen;
  }

  function showQueries(doc) {
    const only = $("dns-client").value;
    const rows = $("queries-rows");
    clear(rows);
    let n = 0;
    for (const q of doc.Queries) {
      if (only && q.Client !== only) continue;
      n++;
      rows.append(el("tr", null,
        nameCell(q.Name),
        el("td", null, answerPill(q.Answer), " ",
          el("span", { class: "dns-address", text: q.Address === null ? "no address" : q.Address })),
        el("td", null,
          el("span", { class: "dns-client", text: q.Client }), " ",
          el("span", { class: "dns-time", text: when(q.Time) }))));
    }
    $("queries-table").hidden = n === 0;
    $("queries-none").hidden = n !== 0;
  }

  function showSummary(doc) {
    const on = $("dns-on");
    on.className = "pill " + (doc.Enabled ? "on" : "off");
    on.textContent = doc.Enabled ? "Name service is on" : "Name service is off";
    const held = doc.Queries.length;
    $("dns-summary").textContent = doc.Total + " quer" + (doc.Total === 1 ? "y" : "ies") +
      " since Tovo started (" + when(doc.Since) + ")" +
      (doc.Total > held ? "; the latest " + held + " are listed below." : ".");
    $("dns-generated").textContent = timeText.format(new Date());
  }

  async function refresh() {
    clearTimeout(timer);
    try {
      const r = await fetch("/dnsqueries.json", { cache: "no-store" });
      if (!r.ok) throw new Error("Could not read the queries (code " + r.status + ").");
      last = await r.json();
      showSummary(last);
      showClients(last);
      showQueries(last);
      show($("dns-page-message"), "", "");
    } catch (e) {
      show($("dns-page-message"), "bad", e instanceof TypeError ? Tovo.NO_ANSWER : e.message);
    }
    if (!document.hidden) timer = setTimeout(refresh, REFRESH_MS);
  }

  $("dns-client").addEventListener("change", () => {
    if (last) showQueries(last);
  });
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) refresh();
  });
  refresh();
})();
