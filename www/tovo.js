// Shared helpers of the operator pages: building DOM nodes safely, talking to
// Tovo, and putting its answers into words.
"use strict";

const Tovo = (() => {
  // Builds an element. Text always goes in as text nodes, never as markup.
  // opts: {class, text, attrs: {name: value}, props: {name: value}, on: {event: fn}}
  function el(tag, opts, ...children) {
    const node = document.createElement(tag);
    const o = opts || {};
    if (o.class) node.className = o.class;
    if (o.text !== undefined && o.text !== null) node.textContent = String(o.text);
    if (o.attrs) {
      for (const [k, v] of Object.entries(o.attrs)) {
        if (v !== undefined && v !== null && v !== false) node.setAttribute(k, v === true ? "" : String(v));
      }
    }
    if (o.props) Object.assign(node, o.props);
    if (o.on) {
      for (const [k, fn] of Object.entries(o.on)) node.addEventListener(k, fn);
    }
    for (const c of children.flat()) {
      if (c === undefined || c === null || c === false) continue;
      node.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // Shows a message in a box; kind is ok, bad, info or warn. Empty text hides it.
  function show(box, kind, text) {
    box.className = "message" + (text ? " " + kind : "");
    box.textContent = text || "";
    if (text) box.setAttribute("role", kind === "bad" ? "alert" : "status");
  }

  // Settings numbers such as 0.0 must go back to Tovo as written: a whole
  // number and a number with a point can mean different things there
  // (VeruZoziPos). Where the browser can, keep their source text.
  const keepsNumberText = typeof JSON.rawJSON === "function" && typeof JSON.isRawJSON === "function";

  function parseDoc(text) {
    if (!keepsNumberText) return JSON.parse(text);
    return JSON.parse(text, function (key, value, context) {
      if (typeof value === "number" && context && typeof context.source === "string" &&
          /[.eE]/.test(context.source) && Number.isInteger(value)) {
        return JSON.rawJSON(context.source);
      }
      return value;
    });
  }

  // A settings value as a plain JS value (numbers kept as source text become numbers).
  function plain(v) {
    if (keepsNumberText && v !== null && typeof v === "object" && JSON.isRawJSON(v)) {
      return Number(v.rawJSON);
    }
    return v;
  }

  function sameValue(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
  }

  function deepCopy(v) {
    return parseDoc(JSON.stringify(v));
  }

  const NO_ANSWER =
    "Tovo did not answer. Check that it is running and that this device is on the same network.";

  function httpWords(status) {
    if (status === 503) return "Tovo is busy building the schedule. Try again in a minute.";
    if (status === 404) return "Tovo does not know this request (is this page from another version?).";
    return "Tovo answered with the unexpected code " + status + ".";
  }

  // Tovo stays busy for a moment after a preview or a sign-in, until its
  // builder has finished; a quick "busy" answer is tried again a few times.
  // A 503 that took long is a real time-out and is not repeated.
  async function fetchPatiently(url, options) {
    for (let attempt = 1; ; attempt++) {
      const started = Date.now();
      const r = await fetch(url, options);
      if (r.status !== 503 || Date.now() - started > 2000 || attempt >= 4) return r;
      await new Promise((done) => setTimeout(done, 1500));
    }
  }

  // Reads the settings document. Throws an Error whose message is in words.
  async function getSettings() {
    let r;
    try {
      r = await fetch("/UIsettings", { cache: "no-store" });
    } catch (e) {
      throw new Error(NO_ANSWER);
    }
    if (!r.ok) throw new Error("Could not read the settings. " + httpWords(r.status));
    const text = await r.text();
    try {
      return parseDoc(text);
    } catch (e) {
      throw new Error("Tovo sent settings this page cannot read.");
    }
  }

  // Posts the whole document; returns the status, or 0 when Tovo did not answer.
  async function postSettings(doc) {
    try {
      const r = await fetch("/UIsettings", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(doc),
      });
      return r.status;
    } catch (e) {
      return 0;
    }
  }

  // The operator's edits applied to the document as Tovo holds it now, so that
  // a save from a page opened a while ago does not undo what happened since
  // (a sign-in, the name-service switch, another page's save).
  async function saveChanges(changes) {
    const doc = await getSettings();
    for (const [k, v] of Object.entries(changes)) doc[k] = v;
    return postSettings(doc);
  }

  function saveWords(status) {
    switch (status) {
      case 200:
        return {
          ok: true,
          text: "Saved. Tovo takes the new settings and starts a fresh build in a few seconds. " +
            "Settings marked \u201cafter a restart\u201d take effect when Tovo is next started.",
        };
      case 400:
        return { ok: false, text: "Tovo could not read the settings that were sent. Nothing was saved." };
      case 418:
        return { ok: false, text: "Nothing was sent, so nothing was saved." };
      case 503:
        return {
          ok: false,
          text: "Tovo is busy building the schedule and could not stop in time. " +
            "Nothing was saved; try again in a minute.",
        };
      case 0:
        return { ok: false, text: NO_ANSWER };
      default:
        return { ok: false, text: "Tovo answered with the unexpected code " + status + ". Nothing may have been saved." };
    }
  }

  // Result codes of Schedules Direct (and Tovo's own code for "no connection").
  const SD_CODES = {
    999: "Schedules Direct gave no reason.",
    1984: "Tovo could not reach Schedules Direct. Check the internet connection of the Tovo computer.",
    3000: "Schedules Direct is offline for maintenance. Try again later.",
    4001: "The Schedules Direct account has expired. Renew it on the Schedules Direct web site.",
    4002: "Schedules Direct did not accept the password.",
    4003: "The user name or the password is wrong.",
    4004: "The account is locked after too many failed sign-ins. Wait a while, then try again.",
    4005: "The Schedules Direct account is disabled.",
    4006: "The sign-in has expired; sign in again.",
    4009: "Too many sign-ins in a short time. Wait a while, then try again.",
    9999: "Schedules Direct answered without a usable sign-in.",
  };
  const TRANSPORT = { 700: "timed out", 710: "could not connect", 720: "failed" };

  // Splits a login answer (HTTP status + service result code) into its parts.
  function splitLoginCode(code) {
    const tries = [200, 700, 710, 720];
    for (let s = 400; s < 600; s++) tries.push(s);
    for (const http of tries) {
      if (SD_CODES[code - http] !== undefined) return { http, sd: code - http };
    }
    return null;
  }

  function loginWords(status) {
    if (status === 200) return { ok: true, text: "Signed in to Schedules Direct. Tovo keeps the account for its builds." };
    if (status === 0) return { ok: false, text: NO_ANSWER };
    if (status === 400) return { ok: false, text: "Both the user name and the password are needed." };
    if (status === 418) return { ok: false, text: "Nothing was sent." };
    if (status === 503) {
      return {
        ok: false,
        text: "Tovo is busy building the schedule, or Schedules Direct did not answer in time. " +
          "Try again in a minute.",
      };
    }
    if (status === 436) return { ok: false, text: "Schedules Direct sent an answer Tovo could not read. Try again later." };
    const parts = splitLoginCode(status);
    if (parts) {
      let text = SD_CODES[parts.sd];
      if (TRANSPORT[parts.http]) text += " (the connection " + TRANSPORT[parts.http] + ")";
      return { ok: false, text: text + " [code " + status + "]" };
    }
    return { ok: false, text: "Sign-in failed: Schedules Direct answered with code " + status + "." };
  }

  function previewWords(status, body, postal) {
    const msg = body && typeof body.message === "string" ? body.message : "";
    if (status === 0) return NO_ANSWER;
    if (status === 200) {
      return "Schedules Direct is still preparing this lineup. Try again in a few minutes.";
    }
    if (status === 503) {
      if (msg === "Timeout") {
        return "No answer in time. Schedules Direct may be slow, or Tovo could not sign in " +
          "\u2013 check the account page, then try again.";
      }
      return "Tovo is busy building the schedule. Try again in a minute.";
    }
    if (status === 600) {
      return "Schedules Direct knows no antenna lineup for the postal code " + postal +
        ". Check the code, or try a nearby one.";
    }
    if (TRANSPORT[status]) {
      return "Tovo could not reach Schedules Direct (the connection " + TRANSPORT[status] + ").";
    }
    if (status >= 500) {
      return "Schedules Direct had a problem (code " + status + "). Sometimes a nearby postal code helps.";
    }
    return "Schedules Direct refused the preview (code " + status + (msg ? ": " + msg : "") + ").";
  }

  return {
    el, clear, show, fetchPatiently, parseDoc, plain, sameValue, deepCopy, getSettings, postSettings, saveChanges,
    saveWords, loginWords, previewWords, splitLoginCode, NO_ANSWER,
  };
})();
