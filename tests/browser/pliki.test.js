// The user's files in the page: upload of several files, the list, a
// download that keeps the Polish name, deletion; a result downloaded from
// the output folder; the support package, which holds the log and none of
// the uploaded files; and the server's own refusal of a too-large upload.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { zProgramem, Program, zrzut, nazwyWZip } = require("./program.js");

test("upload, list, download with the Polish name, delete; results; the support package", { timeout: 120000 }, () => zProgramem(async ({ dom, program, strona }) => {
  await strona.goto(program.adres + "/#pliki");
  const tresc = "%PDF-1.4 ulotka dla klienta\n";
  await strona.setInputFiles("#wybor-plikow", [
    { name: "Ulotka żółta – wersja 2.pdf", mimeType: "application/pdf", buffer: Buffer.from(tresc) },
    { name: "cennik.txt", mimeType: "text/plain", buffer: Buffer.from("cennik") },
  ]);
  await strona.click("#wyslij");
  await strona.locator("#postep", { hasText: "Wysłano plików: 2." }).waitFor();
  const wiersze = strona.locator("#lista-plikow tr");
  await assert.doesNotReject(wiersze.nth(1).waitFor());
  const nazwy = await strona.locator("#lista-plikow tr td:first-child").allTextContents();
  assert.deepEqual(nazwy.sort(), ["Ulotka żółta – wersja 2.pdf", "cennik.txt"]);
  // Stored under a safe name in the upload folder.
  assert.ok(fs.readdirSync(path.join(dom.dane, "uploads")).includes("Ulotka żółta – wersja 2.pdf"));
  await zrzut(strona, "pliki");

  const wiersz = wiersze.filter({ hasText: "Ulotka żółta" });
  const pobierz = wiersz.getByRole("button", { name: "Pobierz plik „Ulotka żółta – wersja 2.pdf”", exact: true });
  const [pobranie] = await Promise.all([strona.waitForEvent("download"), pobierz.click()]);
  assert.equal(pobranie.suggestedFilename(), "Ulotka żółta – wersja 2.pdf");
  assert.equal(fs.readFileSync(await pobranie.path(), "utf8"), tresc);

  strona.once("dialog", (d) => d.accept());
  await wiersz.getByRole("button", { name: "Usuń plik „Ulotka żółta – wersja 2.pdf”", exact: true }).click();
  await wiersze.filter({ hasText: "Ulotka żółta" }).waitFor({ state: "detached" });
  assert.equal((await program.json("/api/pliki")).length, 1);
  assert.ok(!fs.readdirSync(path.join(dom.dane, "uploads")).includes("Ulotka żółta – wersja 2.pdf"));

  // A result lying in the output folder.
  fs.writeFileSync(path.join(dom.dane, "output", "Wynik łączenia.pdf"), "%PDF wynik");
  await strona.click("nav button[data-widok=wyniki]");
  const wynik = strona.locator("#lista-wynikow tr", { hasText: "Wynik łączenia.pdf" });
  await wynik.waitFor();
  await zrzut(strona, "wyniki");
  const [wynikPobrany] = await Promise.all([strona.waitForEvent("download"), wynik.getByRole("button").click()]);
  assert.equal(wynikPobrany.suggestedFilename(), "Wynik łączenia.pdf");

  // The support package: the log, and no customer's file.
  await strona.evaluate(() => setTimeout(() => { throw new Error("wpis do logu przed zgłoszeniem"); }, 0));
  await strona.locator("#komunikaty .komunikat.blad").waitFor();
  await strona.click("nav button[data-widok=pomoc]");
  const [paczka] = await Promise.all([strona.waitForEvent("download"), strona.click("#zgloszenie")]);
  assert.match(paczka.suggestedFilename(), /^zgloszenie-arkadon-\d{8}-\d{6}\.zip$/);
  const czlonkowie = nazwyWZip(await paczka.path());
  assert.ok(czlonkowie.includes("Arkadon.log"), czlonkowie.join(", "));
  assert.ok(czlonkowie.includes("informacje.json"), czlonkowie.join(", "));
  for (const nazwa of czlonkowie) assert.ok(!/cennik|Ulotka|Wynik|sqlite$/.test(nazwa), nazwa);
}));

test("the server refuses an upload one byte over the limit in Polish, keeps nothing, and takes one at the limit", { timeout: 120000 }, () => zProgramem(async ({ dom, program }) => {
  await program.json("/api/ustawienia", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ upload_limit_mb: 1 }),
  });
  await program.zatrzymaj();
  program = await Program.uruchom(dom);
  // One byte over the limit of 1 MB (1 MiB) is refused, the limit itself taken.
  const wyslij = (nazwa, bajty) => fetch(program.adres + "/api/pliki?nazwa=" + encodeURIComponent(nazwa), {
    method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: Buffer.alloc(bajty),
  });
  const odpowiedz = await wyslij("duży.pdf", 1024 * 1024 + 1);
  assert.equal(odpowiedz.status, 413);
  const { detail } = await odpowiedz.json();
  assert.match(detail, /[ąćęłńóśźż]/);
  assert.deepEqual(await program.json("/api/pliki"), []);
  const przyjmowane = path.join(dom.dane, "uploads", ".odbierane");
  assert.deepEqual(fs.existsSync(przyjmowane) ? fs.readdirSync(przyjmowane) : [], []);
  const wGranicy = await wyslij("w granicy.pdf", 1024 * 1024);
  assert.equal(wGranicy.status, 200, await wGranicy.text());
  assert.deepEqual((await program.json("/api/pliki")).map((p) => [p.nazwa, p.rozmiar]), [["w granicy.pdf", 1024 * 1024]]);
}, { bezPrzegladarki: true }));
