// The start page in headless Chromium against the real program: the bytes
// of everything it loads (at most 100 KiB) and its first paint. Run after
// scripts/install-deps and a build:
//   KALVON_DESKTOP_BIN=build/narzedzia/arkadon/desktop node bench/strona_bench.js
"use strict";

const { Dom, Program, przegladarka } = require("../tests/browser/program.js");

const GRANICA = 100 * 1024;
const PROBY = 5;

(async () => {
  const dom = new Dom();
  const program = await Program.uruchom(dom);
  const { kontekst, strona, zamknij } = await przegladarka();
  const pomiary = [];
  try {
    for (let i = 0; i < PROBY; i += 1) {
      await kontekst.clearCookies();
      const pliki = new Map();
      const zbieraj = async (odpowiedz) => {
        const url = odpowiedz.url();
        if (!url.startsWith(program.adres) || url.includes("/api/")) return;
        try {
          pliki.set(url, (await odpowiedz.body()).length);
        } catch (e) {
          // a response without a body (a redirect) weighs nothing
        }
      };
      strona.on("response", zbieraj);
      // No cache: every run loads everything, as the first start does.
      const cdp = await kontekst.newCDPSession(strona);
      await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
      await strona.goto(program.adres + "/", { waitUntil: "networkidle" });
      strona.off("response", zbieraj);
      const malowanie = await strona.evaluate(() =>
        Object.fromEntries(performance.getEntriesByType("paint").map((p) => [p.name, p.startTime])));
      const waga = [...pliki.values()].reduce((a, b) => a + b, 0);
      pomiary.push({ waga, pierwsze: malowanie["first-paint"], tresc: malowanie["first-contentful-paint"] });
      if (i === 0) for (const [url, bajty] of pliki) console.log(`  ${(bajty / 1024).toFixed(1).padStart(6)} KiB  ${url}`);
    }
  } finally {
    await zamknij();
    await program.zatrzymaj();
    dom.usun();
  }
  const mediana = (k) => pomiary.map((p) => p[k]).sort((a, b) => a - b)[Math.floor(PROBY / 2)];
  const waga = pomiary[0].waga;
  console.log(`strona startowa ze wszystkim, co ładuje: ${(waga / 1024).toFixed(1)} KiB ` +
              `(granica ${GRANICA / 1024} KiB) — ${waga <= GRANICA ? "OK" : "ZA DUŻO"}`);
  console.log(`pierwsze malowanie: ${mediana("pierwsze").toFixed(0)} ms, ` +
              `pierwsza treść: ${mediana("tresc").toFixed(0)} ms (mediana z ${PROBY})`);
  process.exitCode = waga <= GRANICA ? 0 : 1;
})();
