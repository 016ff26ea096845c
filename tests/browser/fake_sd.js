// A small stand-in for the Schedules Direct JSON service on 127.0.0.1: one
// account, one postal code with an antenna lineup, and lineup changes kept in
// memory. It answers what Tovo's guide-data client sends.
"use strict";

const http = require("node:http");
const crypto = require("node:crypto");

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

function startFakeSd() {
  const state = {
    requests: [],      // {method, path, body}
    accountLineups: [],
    tokens: new Set(),
  };

  function send(res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
  }

  function handle(req, res, raw) {
    const url = new URL(req.url, "http://127.0.0.1");
    const path = url.pathname.replace(/^\/api/, "");
    state.requests.push({ method: req.method, path, query: url.search, body: raw });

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
          stations: STATIONS.map((s) => ({ stationID: s.stationID, callsign: s.callsign, stationLogo: [] })),
        });
      }
      return send(res, 400, { code: 2101, message: "Lineup not found." });
    }
    if (req.method === "POST" && (path === "/schedules" || path === "/programs")) {
      return send(res, 200, []);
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

module.exports = { startFakeSd, sha1, ACCOUNT, POSTAL, LINEUP, PREVIEW };
