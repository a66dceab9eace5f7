// Placeholder for the web interface's bundle: reports that the gateway
// answers, so a reader of the page sees the program is alive.
fetch("/healthz")
  .then((r) => r.json())
  .then((h) => {
    const el = document.getElementById("app");
    if (el) el.textContent += " Gateway status: " + h.status + ".";
  })
  .catch(() => {});
