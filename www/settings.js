// Settings page: every key of Tovo's settings document as a proper input,
// checked before it is sent; only the keys the operator changed are posted,
// on top of the document as Tovo holds it at that moment.
"use strict";

(() => {
  const { el, clear, show, plain } = Tovo;
  const $ = (id) => document.getElementById(id);

  const RESTART = "after a restart";

  // Field kinds: bool, int, text, select, password, readonly, rows, hosts, pair,
  // optnumber, veruzozi, lineups, dvrstates, json. Keys not listed here are
  // shown under "Other settings" as JSON.
  const GROUPS = [
    {
      title: "Schedules Direct",
      fields: [
        { key: "sdusername", kind: "readonly", label: "Account", help: "The Schedules Direct account in use. Change it on the account page.", link: ["account.html", "Account page"] },
        { key: "VerifyLineups", kind: "bool", label: "Keep the account's lineups in line", help: "During each initialisation, add and remove lineups in the Schedules Direct account so that they match your lineups.", when: RESTART },
        { key: "sdApiVersion", kind: "text", label: "Service address", help: "Another base address for the Schedules Direct service, for testing. Leave empty for the normal one.", when: RESTART, check: checkUrl, placeholder: "https://…" },
        { key: "DaysLimit", kind: "readonly", label: "Days of schedule", help: "How many days of schedule to fetch; 0 for all. Change it in tovo.json while Tovo is stopped." },
        { key: "MyLineups", kind: "lineups", label: "Lineups", help: "Your lineups and favourite channels." },
      ],
    },
    {
      title: "Network and web server",
      fields: [
        { key: "Server_IP", kind: "text", label: "Listen address", help: "Address on which the web server and the name service listen; 0.0.0.0 means every address of this computer.", when: RESTART, check: checkIp, inputmode: "decimal" },
        { key: "IDE_Port", kind: "int", label: "Port", help: "When above 0, the web server uses this port instead of the one given on the command line.", when: RESTART, min: 0, max: 65535 },
        { key: "ThreadedHTTP", kind: "bool", label: "One thread per request", help: "Serve each web request on its own thread.", when: RESTART },
        { key: "NetworkWait", kind: "int", label: "Wait for the network (s)", help: "Seconds to wait at start for a network address.", when: RESTART, min: 0 },
        { key: "Tovo_IP", kind: "readonly", label: "This computer's address", help: "Found by Tovo at every start." },
      ],
    },
    {
      title: "Name service",
      intro: "Tovo answers the recorders' name lookups so that they fetch their guide from Tovo.",
      fields: [
        { key: "TovoDoesDNS", kind: "bool", label: "Run the name service", help: "Answer name lookups of the recorders. The switch on the status page turns it on and off at once." },
        { key: "TovoDelayDNS", kind: "bool", label: "Wait for a schedule", help: "Start the name service only once a schedule has been built." },
        { key: "DnsHosts", kind: "hosts", label: "Host table", help: "Host names (lower case, no final dot) and what they resolve to: * for Tovo itself, an address such as 0.0.0.0 to block a host, or another host name to answer with its address. A running name service reads the table at its next start." },
      ],
    },
    {
      title: "Schedule builds",
      fields: [
        { key: "FirstBuildDelay", kind: "int", label: "First build after start (s)", help: "Seconds from start to the first build; 0 for none.", when: RESTART, min: 0 },
        { key: "StaticBuildTime", kind: "text", label: "Daily build time", help: "A fixed time of day for the daily build, such as 03:30. Empty: the rebuild follows the recorders' updates.", check: checkTimeOfDay, placeholder: "HH:MM", inputmode: "numeric" },
        { key: "RebuildSecs", kind: "int", label: "Rebuild after an update (s)", help: "When a recorder begins its guide update, the next build is due this many seconds later.", min: 0 },
        { key: "SleepMonitor", kind: "bool", label: "Catch up missed builds", help: "Start a build when the expected build time passed unseen, as after the computer slept." },
        { key: "WakeNotify", kind: "bool", label: "Report sleep", help: "Log a warning when the computer seems to have slept." },
        { key: "BuildModeDelete", kind: "bool", label: "Build from scratch", help: "Start each schedule build from an empty schedule and an empty program cache." },
        { key: "AutoSaveConfig", kind: "int", label: "Save settings every N builds", help: "Save the settings file after every N-th good schedule build; 0 never.", min: 0 },
        { key: "SaveSchedule", kind: "select", label: "Keep on disk", help: "What Tovo keeps on disk between runs.", options: [[2, "Channel list, schedule and program cache"], [1, "Program cache only"], [0, "Nothing"]] },
      ],
    },
    {
      title: "Guide content",
      fields: [
        { key: "PrependEpisode", kind: "bool", label: "Episode details first", help: "Put the episode title, season and episode, and the first air date before the description." },
        { key: "AppendCast", kind: "bool", label: "Add the cast", help: "Append the cast list to the description." },
        { key: "BarkerChan", kind: "text", label: "Notice channel", help: "Channel number whose programs carry Tovo's update notice instead of their own title; empty for none.", check: checkChannelOrEmpty, inputmode: "decimal" },
        { key: "ChunksEnabled", kind: "bool", label: "Chunked answers", help: "Answer the recorders' schedule requests in chunks." },
        { key: "MarkAsNew", kind: "rows", label: "Mark as new", help: "A repeat whose title contains the title text and whose description contains the description text is marked (New+). With \u201cWas new\u201d on, a new airing of that title is marked as not new. An empty text matches everything; case does not matter.", columns: [
          { name: "Title contains", kind: "text" }, { name: "Description contains", kind: "text" }, { name: "Was new", kind: "bool" }],
          rowCheck: (cells) => (cells[0] === "" && cells[1] === "" ? "A rule with both texts empty would mark every program." : ""),
          fromValue: (r) => (Array.isArray(r) ? [r[0] ?? "", r[1] ?? "", r[2] === true] : ["", "", false]),
          toValue: (cells) => [cells[0], cells[1], cells[2]],
          blank: () => ["", "", false] },
        { key: "TimeZones", kind: "rows", label: "Time zones", help: "Periods in UTC (such as 2024-03-10T07:00:00Z) with their offset from UTC in minutes (minus west of UTC). Tovo updates the first row itself.", min: 1, columns: [
          { name: "From (UTC)", kind: "text", check: checkInstant }, { name: "To (UTC)", kind: "text", check: checkInstant }, { name: "Offset (min)", kind: "text", check: checkOffset }],
          fromValue: (r) => [r?.StartDateTime ?? "", r?.EndDateTime ?? "", r?.Offset ?? ""],
          toValue: (cells, old) => Object.assign({}, old && typeof old === "object" ? old : {}, { StartDateTime: cells[0], EndDateTime: cells[1], Offset: cells[2] }),
          blank: () => ["", "", ""] },
      ],
    },
    {
      title: "Channel icons",
      fields: [
        { key: "IconType", kind: "select", label: "Icons from", help: "Where channel icons come from.", options: [[1, "Schedules Direct"], [2, "The recorder vendor's guide server"], [0, "No icons"]] },
        { key: "UseMyIcons", kind: "bool", label: "Use my icons", help: "Prefer your own icon: a file named by the channel number with .png (such as 3.1.png) in the folder myicons." },
        { key: "DefaultIcon", kind: "text", label: "Default icon", help: "Icon file for channels that have no other icon.", check: checkNotEmpty },
        { key: "VeruZoziPos", kind: "veruzozi", label: "Channel with the Tovo icon", help: "A channel whose icon is always veruzozi.png: by its position in the lineup (from 1) or by its channel number." },
        { key: "CacheCMIcons", kind: "bool", label: "Keep vendor icons", help: "Keep the vendor's icons in the folder cmicons and serve them from Tovo." },
        { key: "CacheSDIcons", kind: "bool", label: "Keep Schedules Direct icons", help: "Fetch, resize and keep Schedules Direct icons in the folder sdicons." },
        { key: "SaveFsSDIcons", kind: "bool", label: "Also keep full size", help: "Keep the full-size Schedules Direct icon as well." },
        { key: "SdIconTheme", kind: "text", label: "Icon style", help: "Schedules Direct logo style to prefer, such as dark, white, gray or light.", list: ["dark", "white", "gray", "light"], check: checkNotEmpty },
        { key: "SDImSize", kind: "pair", label: "Icon size", help: "Width and height in pixels of resized icons.", names: ["Width", "Height"], min: 1, max: 2000 },
        { key: "SDImResample", kind: "select", label: "Resize filter", help: "Filter used to resize icons.", options: [[0, "Nearest"], [1, "Lanczos"], [2, "Bilinear"], [3, "Bicubic"], [4, "Box"], [5, "Hamming"]] },
        { key: "SDImReduceGap", kind: "optnumber", label: "Reducing gap", help: "Reducing-gap factor of the resize, such as 2 or 3; empty for none." },
        { key: "UpdateIconCache", kind: "bool", label: "Fetch all icons again", help: "At the next channel-list build, fetch every icon again. Tovo switches this off afterwards." },
      ],
    },
    {
      title: "Log",
      fields: [
        { key: "LoggingLevel", kind: "select", label: "Log level", help: "How much Tovo writes to its log.", options: [[10, "Debug (everything)"], [20, "Info"], [30, "Warnings only"]] },
        { key: "LoggingFile", kind: "text", label: "Log file", help: "Log file name, in Tovo's folder.", when: RESTART, check: checkNotEmpty },
        { key: "LogFileBytes", kind: "int", label: "Log file size (bytes)", help: "Size at which the log file is rotated.", when: RESTART, min: 1 },
        { key: "LogFileCount", kind: "int", label: "Old log files kept", help: "Number of rotated log files kept.", when: RESTART, min: 0 },
        { key: "LogHttpReq", kind: "readonly", label: "Log each web request", help: "Change it in tovo.json while Tovo is stopped." },
        { key: "SaveJson", kind: "readonly", label: "Write DvrLineup.json", help: "Change it in tovo.json while Tovo is stopped." },
      ],
    },
    {
      title: "Alert mails and updates",
      fields: [
        { key: "AlertEmails", kind: "text", label: "Send alerts to", help: "Mail address that gets a mail when a build fails; empty for no mails.", when: RESTART, check: checkMailOrEmpty, type: "email" },
        { key: "SmtpUser", kind: "text", label: "Mail account", help: "Mail account (and sender address) used to send alerts.", when: RESTART, check: checkSmtpUser, type: "email" },
        { key: "SmtpPass", kind: "password", label: "Mail password", help: "Password of the mail account. It is never shown; leave empty to keep the one Tovo has, or type a new one.", when: RESTART },
        { key: "CheckVersion", kind: "bool", label: "Look for new versions", help: "Check now and then whether a newer Tovo exists." },
        { key: "Tovo_Version", kind: "readonly", label: "Running version" },
        { key: "Tovo_NewVer", kind: "readonly", label: "Newest version found", help: "Below 0 when the last check failed." },
      ],
    },
    {
      title: "Status page",
      fields: [
        { key: "DisplayDVR", kind: "int", label: "Show recorders of the last N days", help: "Recorders not heard of for more days are left off the status page; 0 shows all.", min: 0 },
        { key: "DVR_States", kind: "dvrstates", label: "Remembered recorders", help: "Kept by Tovo between runs." },
      ],
    },
    {
      title: "Kept for older versions",
      fields: [
        { key: "AllowAnyZip", kind: "bool", label: "AllowAnyZip", help: "Kept in the settings; Tovo does not use it." },
        { key: "MGRnewSched", kind: "bool", label: "MGRnewSched", help: "Kept in the settings; Tovo does not use it." },
      ],
    },
  ];
  // What Tovo reads for a key its settings file lacks.
  const DEFAULTS = {
    sdusername: "", VerifyLineups: true, sdApiVersion: "", DaysLimit: 0, MyLineups: [],
    Server_IP: "0.0.0.0", IDE_Port: 0, ThreadedHTTP: false, NetworkWait: 60, Tovo_IP: "0.0.0.0",
    TovoDoesDNS: true, TovoDelayDNS: true, DnsHosts: {},
    FirstBuildDelay: 30, StaticBuildTime: "", RebuildSecs: 82800, SleepMonitor: true, WakeNotify: true,
    BuildModeDelete: false, AutoSaveConfig: 2, SaveSchedule: 2,
    PrependEpisode: true, AppendCast: true, BarkerChan: "", ChunksEnabled: false, MarkAsNew: [], TimeZones: [],
    IconType: 1, UseMyIcons: true, DefaultIcon: "veruzozi.png", VeruZoziPos: 0, CacheCMIcons: true,
    CacheSDIcons: true, SaveFsSDIcons: false, SdIconTheme: "dark", SDImSize: [72, 54], SDImResample: 3,
    SDImReduceGap: null, UpdateIconCache: false,
    LoggingLevel: 20, LoggingFile: "tovolog.txt", LogFileBytes: 250000, LogFileCount: 3, LogHttpReq: false,
    SaveJson: false, AlertEmails: "", SmtpUser: "", CheckVersion: true, Tovo_NewVer: 0,
    DisplayDVR: 7, DVR_States: {}, AllowAnyZip: true, MGRnewSched: true,
  };
  // Never shown: Tovo sends them empty and keeps its own values.
  const HIDDEN = new Set(["sdsha1pwd", "debugToken"]);

  // ---- checks: each returns an error text, or "" when the value is fine ----
  function validIp(s) {
    const parts = s.split(".");
    return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
  }
  function checkIp(s) {
    return validIp(s) ? "" : "Enter an IPv4 address such as 192.168.1.10 (0.0.0.0 for every address).";
  }
  function checkUrl(s) {
    return s === "" || /^https?:\/\/[^\s/]+/.test(s) ? "" : "Enter an address beginning with http:// or https://, or leave it empty.";
  }
  function checkTimeOfDay(s) {
    return s === "" || /^([01]?\d|2[0-3]):[0-5]\d(:[0-5]\d)?$/.test(s) ? "" : "Enter a time of day as HH:MM (00:00 to 23:59), or leave it empty.";
  }
  function checkChannelOrEmpty(s) {
    return s === "" || /^\d+(\.\d+)?$/.test(s) ? "" : "Enter a channel number such as 3 or 3.1, or leave it empty.";
  }
  function checkNotEmpty(s) {
    return s === "" ? "This cannot be empty." : "";
  }
  function checkMailOrEmpty(s) {
    return s === "" || /^[^\s@,;]+@[^\s@,;]+\.[^\s@,;]+$/.test(s) ? "" : "Enter one mail address, or leave it empty.";
  }
  function checkSmtpUser(s) {
    if (s === "" && rawText("AlertEmails")) return "Alerts need the mail account that sends them.";
    return "";
  }
  function checkInstant(s) {
    return /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/.test(s) ? "" : "Use the form 2024-03-10T07:00:00Z.";
  }
  function checkOffset(s) {
    return /^-?\d{1,4}$/.test(s) || s === "???" ? "" : "Minutes from UTC, such as -300.";
  }

  let widgets = [];  // {key, field, get(), raw(), initialRaw, errorNode, inputs}
  let doc = null;

  function fieldBox(f, control, id) {
    const labelNode = id ? el("label", { class: "label", text: f.label, attrs: { for: id, id: "lbl-" + f.key } }) : el("div", { class: "label", text: f.label, attrs: { id: "lbl-" + f.key } });
    const help = f.help || f.when ? el("div", { class: "help", attrs: { id: "help-" + f.key } },
      f.help || "", f.when ? el("em", { text: (f.help ? " Takes effect " : "Takes effect ") + f.when + "." }) : null) : null;
    const err = el("div", { class: "error-text", attrs: { id: "err-" + f.key, "aria-live": "polite" } });
    const box = el("div", { class: "field", attrs: { "data-key": f.key } }, labelNode, control, help, err);
    return { box, err };
  }

  function describedBy(input, key) {
    input.setAttribute("aria-describedby", "help-" + key + " err-" + key);
  }

  function textInput(id, value, f) {
    const input = el("input", {
      attrs: { type: f.type === "email" ? "email" : "text", id, inputmode: f.inputmode, placeholder: f.placeholder, autocomplete: "off", spellcheck: "false" },
      props: { value: value ?? "" },
    });
    if (f.list) {
      const listId = id + "-list";
      input.setAttribute("list", listId);
      return { input, extra: el("datalist", { attrs: { id: listId } }, f.list.map((o) => el("option", { props: { value: o } }))) };
    }
    return { input, extra: null };
  }

  function intError(s, min, max) {
    if (!/^-?\d+$/.test(s.trim())) return "Enter a whole number.";
    const n = Number(s);
    if (min !== undefined && n < min) return "Enter " + min + " or more.";
    if (max !== undefined && n > max) return "Enter " + max + " or less.";
    return "";
  }

  // Each builder returns {control, id, get, inputs}; get() returns the value or
  // throws {message, input}.
  const BUILDERS = {
    bool(f, v) {
      const id = "f-" + f.key;
      const input = el("input", { attrs: { type: "checkbox", role: "switch", id }, props: { checked: plain(v) === true } });
      const state = el("span", { text: input.checked ? "On" : "Off" });
      input.addEventListener("change", () => { state.textContent = input.checked ? "On" : "Off"; });
      const control = el("label", { class: "switch" }, input, state);
      return { control, id: null, labelFor: input, get: () => input.checked, inputs: [input] };
    },
    int(f, v) {
      const id = "f-" + f.key;
      const input = el("input", { attrs: { type: "number", id, step: 1, min: f.min, max: f.max, inputmode: "numeric" }, props: { value: v === undefined || v === null ? "" : String(plain(v)) } });
      return {
        control: input, id, inputs: [input],
        get: () => {
          const e = intError(input.value, f.min, f.max);
          if (e) throw { message: e, input };
          return Number(input.value);
        },
      };
    },
    text(f, v) {
      const id = "f-" + f.key;
      const { input, extra } = textInput(id, typeof v === "string" ? v : v === undefined || v === null ? "" : String(plain(v)), f);
      return {
        control: extra ? el("div", null, input, extra) : input, id, inputs: [input],
        get: () => {
          const s = input.value.trim();
          const e = f.check ? f.check(s) : "";
          if (e) throw { message: e, input };
          return s;
        },
      };
    },
    password(f) {
      const id = "f-" + f.key;
      const input = el("input", { attrs: { type: "password", id, autocomplete: "new-password", placeholder: "unchanged" }, props: { value: "" } });
      return { control: input, id, inputs: [input], get: () => input.value, secret: true };
    },
    select(f, v) {
      const id = "f-" + f.key;
      const cur = plain(v);
      const opts = f.options.slice();
      if (cur !== undefined && !opts.some(([o]) => o === cur)) opts.push([cur, String(cur) + " (as set now)"]);
      const input = el("select", { attrs: { id } }, opts.map(([o, label]) => el("option", { text: label, props: { value: JSON.stringify(o) } })));
      input.value = JSON.stringify(cur === undefined ? opts[0][0] : cur);
      return { control: input, id, inputs: [input], get: () => JSON.parse(input.value) };
    },
    readonly(f, v) {
      const shown = v === undefined ? "not set" : typeof v === "string" ? (v === "" ? "none" : v) : JSON.stringify(v);
      const control = el("div", null, el("span", { text: shown, attrs: { "data-value": "" } }),
        f.link ? el("span", null, " \u2013 ", el("a", { text: f.link[1], attrs: { href: f.link[0] } })) : null);
      return { control, id: null, inputs: [], get: null };
    },
    optnumber(f, v) {
      const id = "f-" + f.key;
      const cur = plain(v);
      const input = el("input", { attrs: { type: "text", id, inputmode: "decimal", placeholder: "none" }, props: { value: cur === null || cur === undefined ? "" : String(cur) } });
      const start = input.value;
      return {
        control: input, id, inputs: [input],
        get: () => {
          const s = input.value.trim();
          if (s === start.trim()) return v === undefined ? null : v;
          if (s === "") return null;
          if (!/^\d+(\.\d+)?$/.test(s) || Number(s) <= 0) throw { message: "Enter a number above 0, or leave it empty.", input };
          return Number(s);
        },
      };
    },
    pair(f, v) {
      const cur = Array.isArray(v) ? v.map(plain) : [];
      const inputs = f.names.map((name, i) => el("input", {
        attrs: { type: "number", id: "f-" + f.key + "-" + i, step: 1, min: f.min, max: f.max, inputmode: "numeric", "aria-label": name },
        props: { value: cur[i] === undefined ? "" : String(cur[i]) },
      }));
      const control = el("div", { class: "inline-fields" }, inputs.map((input, i) =>
        el("label", null, el("span", { class: "small muted", text: f.names[i] }), input)));
      return {
        control, id: null, inputs,
        get: () => inputs.map((input) => {
          const e = intError(input.value, f.min, f.max);
          if (e) throw { message: e, input };
          return Number(input.value);
        }),
      };
    },
    veruzozi(f, v) {
      const cur = plain(v);
      let kind = "none";
      let text = "";
      if (typeof v === "string") {
        kind = "channel";
        text = v;
      } else if (typeof cur === "number" && Number.isInteger(cur) && !(v !== null && typeof v === "object")) {
        kind = cur === 0 ? "none" : "position";
        text = cur === 0 ? "" : String(cur);
      } else if (typeof cur === "number") {
        kind = "channel";
        text = v !== null && typeof v === "object" ? v.rawJSON : String(cur);
      }
      const id = "f-" + f.key;
      const select = el("select", { attrs: { id, "aria-label": "Choose the channel by" } },
        el("option", { text: "No channel", props: { value: "none" } }),
        el("option", { text: "Position in the lineup", props: { value: "position" } }),
        el("option", { text: "Channel number", props: { value: "channel" } }));
      select.value = kind;
      const input = el("input", { attrs: { type: "text", id: id + "-value", inputmode: "decimal", "aria-label": "Position or channel number" }, props: { value: text } });
      input.hidden = kind === "none";
      select.addEventListener("change", () => { input.hidden = select.value === "none"; });
      return {
        control: el("div", { class: "inline-fields" }, select, input), id, inputs: [select, input],
        get: () => {
          const s = input.value.trim();
          if (select.value === kind && (kind === "none" || s === text)) return v === undefined ? 0 : v;
          if (select.value === "none") return 0;
          if (select.value === "position") {
            const e = intError(s, 1);
            if (e) throw { message: e, input };
            return Number(s);
          }
          if (!/^\d+(\.\d+)?$/.test(s)) throw { message: "Enter a channel number such as 7.1.", input };
          return s;
        },
      };
    },
    rows(f, v) {
      const body = el("tbody");
      const list = Array.isArray(v) ? v : [];
      const rowState = [];  // {tr, inputs, old}
      const addRow = (cells, old) => {
        const inputs = f.columns.map((c, i) => c.kind === "bool"
          ? el("input", { attrs: { type: "checkbox", "aria-label": c.name }, props: { checked: cells[i] === true } })
          : el("input", { attrs: { type: "text", "aria-label": c.name, spellcheck: "false" }, props: { value: cells[i] ?? "" } }));
        const st = { inputs, old };
        const remove = el("button", { class: "danger", text: "Remove", attrs: { type: "button", "aria-label": "Remove row" },
          on: { click: () => { rowState.splice(rowState.indexOf(st), 1); st.tr.remove(); } } });
        st.tr = el("tr", null, inputs.map((input, i) => el("td", { class: f.columns[i].kind === "bool" ? "check" : "" }, input)), el("td", null, remove));
        rowState.push(st);
        body.append(st.tr);
      };
      for (const r of list) addRow(f.fromValue(r), r);
      const table = el("div", { class: "table-wrap" }, el("table", { class: "rows" },
        el("thead", null, el("tr", null, f.columns.map((c) => el("th", { text: c.name, attrs: { scope: "col" } })), el("th", { text: "", attrs: { scope: "col" } }))),
        body));
      const add = el("button", { class: "secondary", text: "Add a row", attrs: { type: "button" }, on: { click: () => { addRow(f.blank(), undefined); rowState[rowState.length - 1].inputs[0].focus(); } } });
      return {
        control: el("div", null, table, el("div", { class: "actions" }, add)), id: null, inputs: [],
        allInputs: () => rowState.flatMap((s) => s.inputs),
        get: () => {
          if (f.min && rowState.length < f.min) throw { message: "Keep at least " + f.min + " row.", input: add };
          return rowState.map((st) => {
            const cells = st.inputs.map((input, i) => {
              if (f.columns[i].kind === "bool") return input.checked;
              const s = input.value.trim();
              const e = f.columns[i].check ? f.columns[i].check(s) : "";
              if (e) throw { message: f.columns[i].name + ": " + e, input };
              return s;
            });
            const e = f.rowCheck ? f.rowCheck(cells) : "";
            if (e) throw { message: e, input: st.inputs[0] };
            return f.toValue(cells, st.old);
          });
        },
      };
    },
    hosts(f, v) {
      const body = el("tbody");
      const rowState = [];
      // A stored answer that is not a text (null, true, {}) is shown as JSON
      // and saved back unchanged unless it is edited: the name service counts
      // it as invalid, and it must not turn into a host name such as "null".
      const addRow = (host, stored) => {
        const shown = typeof stored === "string" ? stored : JSON.stringify(stored);
        const h = el("input", { attrs: { type: "text", "aria-label": "Host name", spellcheck: "false", autocapitalize: "none" }, props: { value: host } });
        const t = el("input", { attrs: { type: "text", "aria-label": "Answer", spellcheck: "false", autocapitalize: "none" }, props: { value: shown } });
        const st = { h, t, stored, shown };
        const remove = el("button", { class: "danger", text: "Remove", attrs: { type: "button", "aria-label": "Remove host" },
          on: { click: () => { rowState.splice(rowState.indexOf(st), 1); st.tr.remove(); } } });
        st.tr = el("tr", null, el("td", null, h), el("td", null, t), el("td", null, remove));
        rowState.push(st);
        body.append(st.tr);
      };
      const obj = v && typeof v === "object" && !Array.isArray(v) ? v : {};
      for (const [host, target] of Object.entries(obj)) addRow(host, target);
      const table = el("div", { class: "table-wrap" }, el("table", { class: "rows" },
        el("thead", null, el("tr", null, el("th", { text: "Host name", attrs: { scope: "col" } }), el("th", { text: "Answer", attrs: { scope: "col" } }), el("th", { text: "", attrs: { scope: "col" } }))),
        body));
      const add = el("button", { class: "secondary", text: "Add a host", attrs: { type: "button" }, on: { click: () => { addRow("", ""); rowState[rowState.length - 1].h.focus(); } } });
      return {
        control: el("div", null, table, el("div", { class: "actions" }, add)), id: null, inputs: [],
        allInputs: () => rowState.flatMap((s) => [s.h, s.t]),
        get: () => {
          const out = [];
          const seen = new Set();
          for (const { h, t, stored, shown } of rowState) {
            const host = h.value.trim();
            const target = t.value.trim();
            if (host === "") throw { message: "A host name is missing.", input: h };
            if (host !== host.toLowerCase() || host.endsWith(".")) throw { message: "Write " + host + " in lower case without a final dot; otherwise it never matches.", input: h };
            if (seen.has(host)) throw { message: host + " is listed twice.", input: h };
            if (typeof stored !== "string" && stored !== undefined && target === shown) {
              seen.add(host);
              out.push([host, stored]);
              continue;
            }
            if (target === "") throw { message: "Say what " + host + " resolves to.", input: t };
            if (/^[\d.]+$/.test(target) && !validIp(target)) throw { message: target + " is not a valid IPv4 address.", input: t };
            seen.add(host);
            out.push([host, target]);
          }
          return Object.fromEntries(out);
        },
      };
    },
    lineups(f, v) {
      const list = Array.isArray(v) ? v : [];
      const text = list.length === 0 ? "No lineup yet." : list.map((lu) => {
        const rows = Array.isArray(lu?.ChannelList) ? lu.ChannelList : [];
        return String(lu?.LineupName ?? "?") + " (" + rows.filter((r) => r?.favorite === true).length + " of " + rows.length + " channels)";
      }).join(", ");
      return { control: el("div", null, el("span", { text }), " \u2013 ", el("a", { text: "Lineups page", attrs: { href: "lineups.html" } })), id: null, inputs: [], get: null };
    },
    dvrstates(f, v) {
      const n = v && typeof v === "object" ? Object.keys(v).length : 0;
      return { control: el("span", { text: n === 1 ? "1 recorder" : n + " recorders" }), id: null, inputs: [], get: null };
    },
    json(f, v) {
      const id = "f-" + f.key;
      const input = el("textarea", { attrs: { id, spellcheck: "false", rows: 3 }, props: { value: JSON.stringify(v, null, 2) } });
      const start = input.value;
      return {
        control: input, id, inputs: [input],
        get: () => {
          if (input.value === start) return v;
          try {
            return Tovo.parseDoc(input.value);
          } catch (e) {
            throw { message: "This is not valid JSON.", input };
          }
        },
      };
    },
  };

  // The text of a setting's input as typed, unchecked.
  function rawText(key) {
    const w = widgets.find((x) => x.key === key);
    return w && w.inputs[0] ? w.inputs[0].value.trim() : "";
  }

  // What the operator sees in a widget's inputs: a value counts as changed, and
  // is checked, only when this differs from what the page first showed. So an
  // odd value already in the file never blocks saving other settings.
  function rawOf(w) {
    const inputs = w.allInputs ? w.allInputs() : w.inputs;
    return JSON.stringify([inputs.length, inputs.map((i) => (i.type === "checkbox" ? i.checked : i.value))]);
  }

  function build(d) {
    doc = d;
    widgets = [];
    const root = $("groups");
    clear(root);
    const known = new Set(HIDDEN);
    const groups = GROUPS.map((g) => ({ title: g.title, intro: g.intro, fields: g.fields }));
    for (const g of groups) for (const f of g.fields) known.add(f.key);
    const others = Object.keys(d).filter((k) => !known.has(k));
    if (others.length) {
      groups.push({
        title: "Other settings",
        intro: "Settings this page does not know, as JSON.",
        fields: others.map((k) => ({ key: k, kind: "json", label: k })),
      });
    }
    for (const g of groups) {
      const set = el("fieldset", { class: "card" }, el("legend", { text: g.title }), g.intro ? el("p", { class: "muted", text: g.intro }) : null);
      for (const f of g.fields) {
        const v = Object.prototype.hasOwnProperty.call(d, f.key) ? d[f.key] : DEFAULTS[f.key];
        const w = BUILDERS[f.kind](f, v);
        const { box, err } = fieldBox(f, w.control, w.id);
        const inputs = w.allInputs ? w.allInputs() : w.inputs;
        for (const input of inputs) describedBy(input, f.key);
        if (!w.id && w.labelFor) {
          w.labelFor.setAttribute("aria-labelledby", "lbl-" + f.key);
        } else if (!w.id && inputs.length && f.kind !== "rows" && f.kind !== "hosts") {
          box.setAttribute("role", "group");
          box.setAttribute("aria-labelledby", "lbl-" + f.key);
        }
        if (f.kind === "rows" || f.kind === "hosts") {
          box.setAttribute("role", "group");
          box.setAttribute("aria-labelledby", "lbl-" + f.key);
        }
        set.append(box);
        widgets.push(Object.assign(w, { key: f.key, field: f, errorNode: err }));
      }
      root.append(set);
    }
    for (const w of widgets) w.initialRaw = rawOf(w);
    $("settings-form").hidden = false;
  }

  function clearErrors() {
    for (const node of document.querySelectorAll("[aria-invalid]")) node.removeAttribute("aria-invalid");
    for (const w of widgets) w.errorNode.textContent = "";
  }

  // Returns {changes} or {errors}; marks the fields in error when asked to.
  function collect(mark) {
    if (mark) clearErrors();
    const changes = {};
    const errors = [];
    for (const w of widgets) {
      if (!w.get || rawOf(w) === w.initialRaw) continue;
      let value;
      try {
        value = w.get();
      } catch (e) {
        errors.push({ w, input: e.input });
        if (mark) {
          w.errorNode.textContent = e.message;
          if (e.input) e.input.setAttribute("aria-invalid", "true");
        }
        continue;
      }
      if (w.secret && value === "") continue;
      changes[w.key] = value;
    }
    return errors.length ? { errors } : { changes };
  }

  $("settings-form").addEventListener("input", (ev) => {
    if (ev.target.getAttribute("aria-invalid")) ev.target.removeAttribute("aria-invalid");
  });

  $("settings-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const result = collect(true);
    if (result.errors) {
      const n = result.errors.length;
      show($("save-message"), "bad", (n === 1 ? "One setting needs" : n + " settings need") + " fixing before saving; see the notes in red.");
      const first = result.errors[0];
      (first.input || first.w.errorNode).focus?.();
      first.w.errorNode.closest(".field").scrollIntoView({ block: "center" });
      return;
    }
    const keys = Object.keys(result.changes);
    if (keys.length === 0) {
      show($("save-message"), "info", "Nothing was changed.");
      return;
    }
    const button = $("save-button");
    button.disabled = true;
    show($("save-message"), "info", "Saving…");
    let status;
    try {
      status = await Tovo.saveChanges(result.changes);
    } catch (e) {
      button.disabled = false;
      show($("save-message"), "bad", e.message);
      return;
    }
    button.disabled = false;
    const answer = Tovo.saveWords(status);
    show($("save-message"), answer.ok ? "ok" : "bad", answer.text);
    for (const w of widgets) {
      if (w.secret) for (const input of w.inputs) input.value = "";
      if (answer.ok) w.initialRaw = rawOf(w);
    }
  });

  async function load() {
    show($("load-message"), "info", "Reading the settings…");
    try {
      build(await Tovo.getSettings());
      show($("load-message"), "", "");
      show($("save-message"), "", "");
    } catch (e) {
      show($("load-message"), "bad", e.message);
    }
  }

  $("reload-button").addEventListener("click", load);
  window.addEventListener("beforeunload", (ev) => {
    if (!doc) return;
    const r = collect(false);
    if (r.errors || Object.keys(r.changes).length) ev.preventDefault();
  });
  load();
})();
