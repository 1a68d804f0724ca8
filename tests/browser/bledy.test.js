// Errors in view: a failed request shows its Polish text with the error
// sign, the same sign leads to the record in the log, and errors inside the
// page are reported to the log too.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { zProgramem, zrzut, doczekaj, oProgramieZMenu } = require("./program.js");

test("errors reach the user with their sign and the log under the same sign", { timeout: 120000 }, () => zProgramem(async ({ dom, program, strona }) => {
  await doczekaj(async () => (await program.json("/api/kopie")).kopie.length, "automatyczna kopia zapasowa");
  await strona.goto(program.adres + "/#kopie");
  await strona.locator("#lista-kopii tr").first().waitFor();

  // A backup folder that has become a file: making a backup fails in a
  // way nobody foresaw.
  const kopie = path.join(dom.dane, "backups");
  fs.rmSync(kopie, { recursive: true });
  fs.writeFileSync(kopie, "");
  await strona.click("#kopia-teraz");
  const komunikat = strona.locator("#komunikaty .komunikat.blad p").first();
  await komunikat.waitFor();
  const tekst = await komunikat.textContent();
  assert.match(tekst, /^Coś poszło nie tak/);
  const znak = (tekst.match(/znak błędu: ([0-9a-f]{8})/) || [])[1];
  assert.ok(znak, tekst);
  await zrzut(strona, "blad-zadania");
  assert.ok(dom.czytajLog().includes(`[${znak}]`), dom.czytajLog());

  // An error thrown inside the page, and a promise nobody waited for.
  await strona.click("#komunikaty .komunikat button");
  await strona.evaluate(() => setTimeout(() => { throw new Error("próba błędu w oknie"); }, 0));
  await strona.evaluate(() => { Promise.reject(new Error("próba odrzuconej obietnicy")); });
  for (const [rodzaj, opis] of [["Error", "próba błędu w oknie"], ["unhandledrejection", "próba odrzuconej obietnicy"]]) {
    const znakOkna = await doczekaj(() => {
      const m = dom.czytajLog().match(new RegExp(`\\[([0-9a-f]{8})\\] błąd w oknie programu \\(${rodzaj}\\): ${opis}`));
      return m && m[1];
    }, "zapis w logu: " + opis);
    await strona.locator("#komunikaty .komunikat.blad p", { hasText: znakOkna }).waitFor();
  }

  // A result that vanished after the list was shown: the Polish reason,
  // and no download of an error page.
  fs.writeFileSync(path.join(dom.dane, "output", "wynik.pdf"), "%PDF");
  await strona.click("nav button[data-widok=wyniki]");
  const wynik = strona.locator("#lista-wynikow tr", { hasText: "wynik.pdf" });
  await wynik.waitFor();
  fs.rmSync(path.join(dom.dane, "output", "wynik.pdf"));
  let pobrano = false;
  strona.on("download", () => { pobrano = true; });
  await wynik.getByRole("button").click();
  await strona.locator("#komunikaty .komunikat.blad p",
                       { hasText: "Tego wyniku już nie ma w folderze wyników. Odśwież listę." }).waitFor();
  assert.equal(pobrano, false);
}));

test("the about text of the window's menu shows in the page", { timeout: 60000 }, () => zProgramem(async ({ program, strona }) => {
  await strona.goto(program.adres + "/");
  await strona.evaluate(oProgramieZMenu("Kalvon Arkadon 2.10.0\n\nDane: /d\nLog: /l"));
  await strona.locator("#info").waitFor({ state: "visible" });
  assert.equal(await strona.locator("#info-tekst").innerText(), "Kalvon Arkadon 2.10.0\n\nDane: /d\nLog: /l");
  await zrzut(strona, "o-programie");
}));

// The server takes window reports up to 64 KiB: the page cuts each field to
// what the log keeps before sending, so a huge error still reaches the log
// under a sign; and an answer without a sign still shows a Polish sentence.
test("a window error report of any size reaches the log, cut to the fields' limits", { timeout: 60000 }, () => zProgramem(async ({ dom, program, strona }) => {
  await strona.goto(program.adres + "/");
  await strona.locator("#lista-plikow").waitFor({ state: "attached" });
  await strona.evaluate(() => setTimeout(() => { throw new Error("długi " + "ż".repeat(100000)); }, 0));
  const zapis = await doczekaj(() => dom.czytajLog().match(
    /\[([0-9a-f]{8})\] błąd w oknie programu \(Error\): (długi ż*)\n {2}widok: (.*)\n/u),
    "zapis długiego błędu w logu");
  assert.equal(zapis[2].length, 500);
  assert.equal(zapis[3], program.adres + "/");
  const komunikaty = strona.locator("#komunikaty");
  await komunikaty.locator(".komunikat.blad p", { hasText: zapis[1] }).waitFor();

  // A refusal of the report, an answer without a sign, no answer at all.
  for (const odpowiedz of [(r) => r.fulfill({ status: 413, contentType: "application/json", body: '{"detail": "Za duże"}' }),
                           (r) => r.fulfill({ status: 200, contentType: "application/json", body: "{}" }),
                           (r) => r.abort()]) {
    await strona.route("**/api/blad-okna", odpowiedz);
    await strona.click("#komunikaty .komunikat button");
    await strona.evaluate(() => setTimeout(() => { throw new Error("próba"); }, 0));
    const tresc = komunikaty.locator(".komunikat.blad p");
    await tresc.first().waitFor();
    assert.deepEqual(await tresc.allTextContents(),
                     ["W oknie programu wystąpił błąd. Odśwież okno; jeśli to się powtarza, napisz do nas."]);
    await strona.unroute("**/api/blad-okna");
  }
  assert.ok(!(await komunikaty.innerText()).includes("undefined"));
  await zrzut(strona, "blad-okna-bez-znaku");
}));
