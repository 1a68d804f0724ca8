// What every browser test needs: a home folder of its own, the real desktop
// program started in it (no window, a free port, a recording xdg-open first
// on PATH), and headless Chromium with a fresh profile, driven by
// playwright-core. Nothing here downloads a browser: Debian's chromium is
// used as installed.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const DESKTOP = process.env.KALVON_DESKTOP_BIN;
const ZRZUTY = process.env.ARKADON_ZRZUTY || path.join(os.tmpdir(), "arkadon-zrzuty");
const CHROMIUM = process.env.ARKADON_CHROMIUM || "/usr/bin/chromium";

function wolnyPort() {
  return new Promise((gotowe, blad) => {
    const serwer = net.createServer();
    serwer.on("error", blad);
    serwer.listen(0, "127.0.0.1", () => {
      const { port } = serwer.address();
      serwer.close(() => gotowe(port));
    });
  });
}

const czekaj = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `warunek` until it gives a true-like value; that value, or an error.
async function doczekaj(warunek, opis, ms = 20000) {
  const koniec = Date.now() + ms;
  for (;;) {
    const wynik = await warunek();
    if (wynik) return wynik;
    if (Date.now() > koniec) throw new Error("nie doczekano się: " + opis);
    await czekaj(100);
  }
}

class Dom {
  constructor() {
    this.programy = [];
    this.katalog = fs.mkdtempSync(path.join(os.tmpdir(), "arkadon-browser-"));
    fs.mkdirSync(path.join(this.katalog, "bin"));
    fs.mkdirSync(path.join(this.katalog, "xdg"));
    const opener = path.join(this.katalog, "bin", "xdg-open");
    fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(this.katalog, "opened")}'\n`);
    fs.chmodSync(opener, 0o755);
  }
  get wsparcie() { return path.join(this.katalog, "xdg", "Arkadon"); }
  get dane() { return path.join(this.wsparcie, "data"); }
  get log() { return path.join(this.wsparcie, "Arkadon.log"); }
  czytajLog() { return fs.existsSync(this.log) ? fs.readFileSync(this.log, "utf8") : ""; }
  // Ends what still runs (a failed test leaves it) and removes the folder.
  usun() {
    for (const p of this.programy) if (p.proces.exitCode === null) p.proces.kill("SIGKILL");
    fs.rmSync(this.katalog, { recursive: true, force: true });
  }
}

// One run of the program in `dom`.
class Program {
  static async uruchom(dom) {
    const p = new Program();
    p.port = await wolnyPort();
    p.adres = "http://127.0.0.1:" + p.port;
    const env = {};
    for (const [k, v] of Object.entries(process.env))
      if (!k.startsWith("ARKADON_") && !k.startsWith("KALVON")) env[k] = v;
    Object.assign(env, {
      HOME: dom.katalog,
      XDG_DATA_HOME: path.join(dom.katalog, "xdg"),
      PATH: path.join(dom.katalog, "bin") + ":" + process.env.PATH,
      ARKADON_NO_WINDOW: "1",
      ARKADON_PORT: String(p.port),
    });
    p.wyjscie = "";
    p.proces = spawn(DESKTOP, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    dom.programy.push(p);
    // Decoded as a stream: a Polish letter may be split between two reads.
    p.proces.stdout.setEncoding("utf8");
    p.proces.stderr.setEncoding("utf8");
    p.proces.stdout.on("data", (d) => { p.wyjscie += d; });
    p.proces.stderr.on("data", (d) => { p.wyjscie += d; });
    p.koniec = new Promise((r) => p.proces.on("exit", (kod) => r(kod)));
    await doczekaj(() => p.json("/api/health").catch(() => null), "odpowiedź programu\n" + p.wyjscie);
    // Browser mode, stopped with Ctrl+C once it has said where it runs.
    await doczekaj(() => p.wyjscie.includes(" działa: " + p.adres), "komunikatu o pracy\n" + p.wyjscie);
    return p;
  }
  async json(sciezka, opcje) {
    const odpowiedz = await fetch(this.adres + sciezka, opcje);
    return odpowiedz.json();
  }
  get dziala() { return this.proces.exitCode === null && this.proces.signalCode === null; }
  async zatrzymaj() {
    this.proces.kill("SIGINT");
    const kod = await Promise.race([this.koniec, czekaj(20000).then(() => "brak")]);
    if (kod === "brak") this.proces.kill("SIGKILL");
    return kod;
  }
}

// Headless Chromium with a fresh profile of its own.
async function przegladarka() {
  const profil = fs.mkdtempSync(path.join(os.tmpdir(), "arkadon-profil-"));
  const kontekst = await chromium.launchPersistentContext(profil, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1200, height: 860 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const strona = kontekst.pages()[0] || (await kontekst.newPage());
  const zamknij = async () => {
    await kontekst.close();
    fs.rmSync(profil, { recursive: true, force: true });
  };
  return { kontekst, strona, zamknij };
}

// What the native window evaluates for its menu's "O programie" to show `tekst`.
function oProgramieZMenu(tekst) {
  const T = JSON.stringify(tekst);
  return `window.KV && KV.info ? KV.info(${T}) : console.log(${T})`;
}

// The frame of every browser test: a home of its own, the program started
// in it and, unless `bezPrzegladarki`, a browser. `cialo` gets { dom,
// program, kontekst, strona }; the programs it leaves running are stopped as
// with Ctrl+C once it has passed, and whatever happens everything it left
// is ended and removed.
async function zProgramem(cialo, { bezPrzegladarki = false } = {}) {
  const dom = new Dom();
  let okno = null;
  try {
    if (!bezPrzegladarki) okno = await przegladarka();
    const program = await Program.uruchom(dom);
    await cialo({ dom, program, kontekst: okno && okno.kontekst, strona: okno && okno.strona });
    for (const p of dom.programy) if (p.dziala) await p.zatrzymaj();
  } finally {
    if (okno) await okno.zamknij();
    dom.usun();
  }
}

async function zrzut(strona, nazwa) {
  fs.mkdirSync(ZRZUTY, { recursive: true });
  await strona.screenshot({ path: path.join(ZRZUTY, nazwa + ".png"), fullPage: true });
}

// The member names of a ZIP archive, read from its central directory.
function nazwyWZip(plik) {
  const b = fs.readFileSync(plik);
  let koniec = b.length - 22;
  while (koniec >= 0 && b.readUInt32LE(koniec) !== 0x06054b50) koniec -= 1;
  if (koniec < 0) throw new Error("to nie jest archiwum ZIP: " + plik);
  const ile = b.readUInt16LE(koniec + 10);
  let p = b.readUInt32LE(koniec + 16);
  const nazwy = [];
  for (let i = 0; i < ile; i += 1) {
    const dl = b.readUInt16LE(p + 28);
    nazwy.push(b.toString("utf8", p + 46, p + 46 + dl));
    p += 46 + dl + b.readUInt16LE(p + 30) + b.readUInt16LE(p + 32);
  }
  return nazwy;
}

// The violations that axe-core finds on the page of impact serious or
// critical, each with where it is.
async function bledyAxe(strona) {
  if (!(await strona.evaluate(() => Boolean(window.axe)))) {
    await strona.evaluate(fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8"));
  }
  const wynik = await strona.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return wynik.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.id + " (" + v.impact + "): " + v.nodes.map((n) => n.target.join(" ")).join(", "));
}

// The names of the buttons inside `selektor` as Chromium gives them to a
// screen reader (its accessibility tree, not the attributes).
async function nazwyPrzyciskow(strona, selektor) {
  const cdp = await strona.context().newCDPSession(strona);
  try {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: selektor });
    const { nodes } = await cdp.send("Accessibility.queryAXTree", { nodeId, role: "button" });
    return nodes.filter((n) => !n.ignored).map((n) => n.name.value);
  } finally {
    await cdp.detach();
  }
}

// Live regions inside other live regions, which some screen readers announce
// twice: each as "outer > inner".
async function zagniezdzoneObszaryNaZywo(strona) {
  return strona.evaluate(() => {
    const NA_ZYWO = "[aria-live]:not([aria-live=off]), [role=alert], [role=status], [role=log], [role=marquee], [role=timer]";
    const opis = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "." + el.className);
    return Array.from(document.querySelectorAll(NA_ZYWO))
      .filter((el) => el.parentElement && el.parentElement.closest(NA_ZYWO))
      .map((el) => opis(el.parentElement.closest(NA_ZYWO)) + " > " + opis(el));
  });
}

module.exports = { Program, zProgramem, zrzut, doczekaj, nazwyWZip, bledyAxe, nazwyPrzyciskow,
                   zagniezdzoneObszaryNaZywo, oProgramieZMenu };
