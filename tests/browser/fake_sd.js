// A small stand-in for the Schedules Direct JSON service on 127.0.0.1: one
// account, one postal code with an antenna lineup, lineup changes kept in
// memory, a schedule for any date asked for, and station logos. It answers
// what Tovo's guide-data client sends.
"use strict";

const http = require("node:http");
const crypto = require("node:crypto");
const zlib = require("node:zlib");

const sha1 = (s) => crypto.createHash("sha1").update(s).digest("hex");

const ACCOUNT = { username: "viewer", password: "correct horse" };
const POSTAL = "53703";
const LINEUP = "USA-OTA-53703";
const PREVIEW = [
  { channel: "3.1", name: "WISCDT (WISC-DT)", callsign: "WISCDT", affiliate: "CBS" },
  { channel: "15.1", name: "WMTVDT (WMTV-DT)", callsign: "WMTVDT", affiliate: "NBC" },
  { channel: "21.1", name: "WHADT (WHA-DT)", callsign: "WHADT" },
];
const STATIONS = [
  { stationID: "10001", callsign: "WISCDT", major: 3, minor: 1, rf: 50 },
  { stationID: "10002", callsign: "WMTVDT", major: 15, minor: 1, rf: 19 },
  { stationID: "10003", callsign: "WHADT", major: 21, minor: 1, rf: 20 },
];

// Every day, in UTC, each station airs its shows in turn from midnight on:
// [title, minutes]. Episode titles carry the date and time of the airing;
// the first show of each turn is new.
const SHOWS = {
  "10001": [["Morning <Edition>", 30], ["Cats & Dogs", 30], ["News at the Hour", 60]],
  "10002": [["Garden Hour", 60], ["Feature Film", 90], ["Quiz Time", 30]],
  "10003": [["Nature Watch", 120], ["Late Talk", 60]],
};

// The airings of one station on one date ("2024-05-03"), as the schedule
// answer lists them, and the details of their programs in `programs`.
function stationDay(stationID, date, programs) {
  const shows = SHOWS[stationID] || [];
  const out = [];
  let t = Date.parse(date + "T00:00:00Z");
  const end = t + 24 * 3600 * 1000;
  for (let k = 0; shows.length && t < end; k++) {
    const [title, minutes] = shows[k % shows.length];
    const at = new Date(t).toISOString().replace(".000Z", "Z");
    const id = "EP" + stationID + date.replace(/-/g, "") + String(k).padStart(3, "0");
    const episode = at.slice(0, 10) + " " + at.slice(11, 16);
    programs.set(id, {
      programID: id,
      titles: [{ title120: title }],
      episodeTitle150: episode,
      descriptions: { description1000: [{ descriptionLanguage: "en", description: title + ": the show of " + episode + " UTC." }] },
      showType: "Series",
      md5: "md5" + id,
    });
    const airing = { programID: id, airDateTime: at, duration: minutes * 60, md5: "md5" + id };
    if (k % shows.length === 0) airing.new = true;
    if (k % 2 === 0) {
      airing.audioProperties = ["stereo", "cc"];
      airing.videoProperties = ["hdtv", "HD 1080i"];
      airing.ratings = [{ body: "USA Parental Rating", code: "TVPG" }];
    }
    out.push(airing);
    t += minutes * 60 * 1000;
  }
  return { stationID, programs: out, metadata: { modified: "2024-01-14T00:00:00Z", md5: "day" + stationID + date, startDate: date } };
}

// A small PNG of one colour, as a station logo.
function logoPng(r, g, b) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, tail]);
  };
  const w = 96;
  const h = 72;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      // A white band across the middle.
      const band = y > h / 3 && y < (2 * h) / 3 && x > w / 8 && x < (7 * w) / 8;
      row[1 + x * 3] = band ? 255 : r;
      row[2 + x * 3] = band ? 255 : g;
      row[3 + x * 3] = band ? 255 : b;
    }
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const LOGO_COLOURS = { WISCDT: [31, 111, 235], WMTVDT: [180, 35, 24], WHADT: [26, 127, 55] };

function startFakeSd() {
  const state = {
    requests: [],      // {method, path, body}
    accountLineups: [],
    tokens: new Set(),
    programs: new Map(),  // details of every program a schedule answer named
  };
  let base = "";

  function send(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  }

  function handle(req, res, raw) {
    const url = new URL(req.url, "http://127.0.0.1");
    const path = url.pathname.replace(/^\/api/, "");
    state.requests.push({ method: req.method, path, query: url.search, body: raw });

    const logo = /^\/logos\/(\w+)\.png$/.exec(url.pathname);
    if (req.method === "GET" && logo && LOGO_COLOURS[logo[1]]) {
      const png = logoPng(...LOGO_COLOURS[logo[1]]);
      res.writeHead(200, { "Content-Type": "image/png", "Content-Length": png.length });
      return res.end(png);
    }

    if (req.method === "POST" && path === "/token") {
      let body = {};
      try {
        body = JSON.parse(raw);
      } catch (e) {
        return send(res, 400, { code: 1001, message: "Unable to decode JSON" });
      }
      if (body.username === ACCOUNT.username && body.password === sha1(ACCOUNT.password)) {
        const token = crypto.randomBytes(8).toString("hex");
        state.tokens.add(token);
        return send(res, 200, { code: 0, message: "OK", serverID: "fake", token });
      }
      return send(res, 200, { code: 4003, message: "Invalid user or password.", serverID: "fake" });
    }

    if (!state.tokens.has(req.headers.token)) {
      return send(res, 403, { code: 4006, message: "Token expired or invalid." });
    }

    if (req.method === "GET" && path === "/status") {
      return send(res, 200, { code: 0, lineups: state.accountLineups.map((lineup) => ({ lineup, modified: "2024-01-14T00:00:00Z" })) });
    }
    if (req.method === "GET" && path === "/headends") {
      const postal = url.searchParams.get("postalcode");
      if (postal !== POSTAL) return send(res, 200, []);
      return send(res, 200, [{ headend: POSTAL, transport: "Antenna", location: POSTAL, lineups: [{ name: "Antenna", lineup: LINEUP, uri: "/20141201/lineups/" + LINEUP }] }]);
    }
    if (req.method === "GET" && path === "/lineups/preview/" + LINEUP) {
      return send(res, 200, PREVIEW);
    }
    const lu = /^\/lineups\/([^/]+)$/.exec(path);
    if (lu) {
      const id = decodeURIComponent(lu[1]);
      if (req.method === "PUT") {
        if (!state.accountLineups.includes(id)) state.accountLineups.push(id);
        return send(res, 200, { code: 0, message: "Added lineup.", changesRemaining: 5 });
      }
      if (req.method === "DELETE") {
        state.accountLineups = state.accountLineups.filter((x) => x !== id);
        return send(res, 200, { code: 0, message: "Deleted lineup.", changesRemaining: 4 });
      }
      if (req.method === "GET" && id === LINEUP) {
        return send(res, 200, {
          map: STATIONS.map((s) => ({ stationID: s.stationID, uhfVhf: s.rf, atscMajor: s.major, atscMinor: s.minor })),
          stations: STATIONS.map((s) => ({
            stationID: s.stationID,
            callsign: s.callsign,
            stationLogo: [{ URL: base + "/logos/" + s.callsign + ".png", height: 72, width: 96, md5: "logo" + s.callsign, category: "dark" }],
          })),
        });
      }
      return send(res, 400, { code: 2101, message: "Lineup not found." });
    }
    if (req.method === "POST" && path === "/schedules") {
      let asked = [];
      try {
        asked = JSON.parse(raw);
      } catch (e) {
        return send(res, 400, { code: 1001, message: "Unable to decode JSON" });
      }
      const days = [];
      for (const item of asked) {
        // Without dates: today and the next two days.
        const today = Date.parse(new Date().toISOString().slice(0, 10) + "T00:00:00Z");
        const dates = Array.isArray(item.date) ? item.date
          : [0, 1, 2].map((d) => new Date(today + d * 86400000).toISOString().slice(0, 10));
        for (const date of dates) days.push(stationDay(item.stationID, date, state.programs));
      }
      return send(res, 200, days);
    }
    if (req.method === "POST" && path === "/programs") {
      let ids = [];
      try {
        ids = JSON.parse(raw);
      } catch (e) {
        return send(res, 400, { code: 1001, message: "Unable to decode JSON" });
      }
      return send(res, 200, ids.map((id) => state.programs.get(id) ||
        { programID: id, code: 6000, response: "INVALID_PROGRAMID", message: "Invalid program ID." }));
    }
    return send(res, 404, { code: 2000, message: "Unsupported command." });
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => handle(req, res, Buffer.concat(chunks).toString("utf8")));
  });

  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      base = `http://127.0.0.1:${port}`;
      resolve({
        url: `http://127.0.0.1:${port}/api`,
        state,
        close: () => new Promise((r) => {
          server.closeAllConnections?.();
          server.close(() => r());
        }),
      });
    });
  });
}

module.exports = { startFakeSd, sha1, ACCOUNT, POSTAL, LINEUP, PREVIEW, SHOWS };
