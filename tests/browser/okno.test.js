// The page inside the native window, with a recording stand-in for the
// window's bridge: results and backups are saved through save_output, the
// support package through save_url, "Pokaż folder" asks reveal, the status
// shows app_info, and a bridge failure shows its Polish sentence.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { zProgramem, zrzut, doczekaj } = require("./program.js");

// What the window's own script provides, recording every call.
function udawanyMost() {
  window.wywolania = [];
  const zapisz = (metoda, wynik) => (...argumenty) => {
    window.wywolania.push([metoda, ...argumenty]);
    return typeof wynik === "function" ? wynik(...argumenty) : Promise.resolve(wynik);
  };
  window.kalvon = { api: {
    app_info: zapisz("app_info", { version: "2.10.0", data_dir: "/dane", platform: "linux", desktop: true,
                                   product: "arkadon", name: "Kalvon Arkadon" }),
    save_output: zapisz("save_output", (nazwa) => Promise.resolve("/home/ktoś/Pobrane/" + nazwa)),
    save_url: zapisz("save_url", () => Promise.reject(new Error("Nie udało się zapisać pliku „x.zip”. Wybierz inne miejsce."))),
    reveal: zapisz("reveal", true),
  } };
}

test("in the native window the page saves and shows through the bridge", { timeout: 120000 }, () => zProgramem(async ({ dom, program, kontekst, strona }) => {
  await kontekst.addInitScript(udawanyMost);
  fs.writeFileSync(path.join(dom.dane, "output", "Wynik łączenia.pdf"), "%PDF");
  const wywolania = () => strona.evaluate(() => window.wywolania);

  await strona.goto(program.adres + "/#wyniki");
  const wynik = strona.locator("#lista-wynikow tr", { hasText: "Wynik łączenia.pdf" });
  await wynik.getByRole("button", { name: "Zapisz wynik „Wynik łączenia.pdf”", exact: true }).click();
  await strona.locator(".komunikat.ok p", { hasText: "Zapisano: /home/ktoś/Pobrane/Wynik łączenia.pdf" }).waitFor();
  await strona.click("#pokaz-folder");
  await doczekaj(async () => (await wywolania()).some((w) => w[0] === "reveal"), "reveal");

  await doczekaj(async () => (await program.json("/api/kopie")).kopie.length, "automatyczna kopia zapasowa");
  await strona.click("nav button[data-widok=kopie]");
  const kopia = (await program.json("/api/kopie")).kopie[0].nazwa;
  await strona.locator("#lista-kopii tr", { hasText: kopia }).getByRole("button").click();
  await strona.locator(".komunikat.ok p", { hasText: kopia }).waitFor();

  // The help view asks app_info at the start and again when it is shown:
  // its fields are listed once all the same.
  await strona.click("nav button[data-widok=pomoc]");
  await doczekaj(async () => (await wywolania()).filter((x) => x[0] === "app_info").length === 2, "app_info");
  await strona.evaluate(() => new Promise((r) => setTimeout(r, 0)));  // their answers are in
  assert.deepEqual(await strona.locator("#stan-okna dt").allTextContents(),
                   ["Wersja okna", "System", "Program", "Dane okna"]);
  assert.deepEqual(await strona.locator("#stan-okna dd").allTextContents(), ["2.10.0", "linux", "arkadon", "/dane"]);
  await strona.click("#zgloszenie");
  await strona.locator(".komunikat.blad p", { hasText: "Nie udało się zapisać pliku „x.zip”. Wybierz inne miejsce." }).waitFor();
  await zrzut(strona, "okno-pomoc");

  const w = (await wywolania()).filter((x) => x[0] !== "app_info");
  assert.deepEqual(w.slice(0, 3), [
    ["save_output", "Wynik łączenia.pdf"],
    ["reveal", ""],
    ["save_output", kopia, "backups"],
  ]);
  // The support package is built first (a POST), then save_url fetches it
  // from its own address, which a GET only reads.
  assert.equal(w.length, 4);
  assert.equal(w[3][0], "save_url");
  assert.match(w[3][1], /^\/api\/zgloszenie\/[0-9a-f]{16}$/);
  const paczka = await fetch(program.adres + w[3][1]);
  assert.equal(paczka.status, 200);
  assert.match(paczka.headers.get("content-disposition"), /zgloszenie-arkadon-\d{8}-\d{6}\.zip/);
}));
