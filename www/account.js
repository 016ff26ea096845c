// Account page: signs in to Schedules Direct through Tovo.
"use strict";

(() => {
  const { show } = Tovo;
  const $ = (id) => document.getElementById(id);

  async function showCurrent() {
    try {
      const doc = await Tovo.getSettings();
      const name = typeof doc.sdusername === "string" ? doc.sdusername : "";
      $("current").textContent = name ? "Signed in as " + name + "." : "No account yet. Sign in below.";
      if (name && !$("username").value) $("username").value = name;
    } catch (e) {
      $("current").textContent = e.message;
    }
  }

  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const user = $("username").value.trim();
    // The password leaves the field at once; nothing in the page keeps it.
    let password = $("password").value;
    $("password").value = "";
    if (!user || !password) {
      show($("login-message"), "bad", "Enter both the user name and the password.");
      (user ? $("password") : $("username")).focus();
      return;
    }
    const button = $("login-button");
    button.disabled = true;
    show($("login-message"), "info", "Signing in… this can take a while.");
    let status = 0;
    try {
      const r = await Tovo.fetchPatiently("/sdlogin", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username: user, password }),
        cache: "no-store",
      });
      status = r.status;
    } catch (e) {
      status = 0;
    }
    password = "";
    button.disabled = false;
    const answer = Tovo.loginWords(status);
    show($("login-message"), answer.ok ? "ok" : "bad", answer.text);
    if (answer.ok) showCurrent();
  });

  showCurrent();
})();
