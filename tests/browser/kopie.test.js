// Backups in the page: one at a time. The button waits, saying so, while the
// backup it asked for is being written, and while one written elsewhere (the
// automatic one, another window) is, until the list says it is done; the
// support package's button does the same while the package is made.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { zProgramem, zrzut, doczekaj } = require("./program.js");

test("the backup button waits while a backup is being written", { timeout: 120000 }, () => zProgramem(async ({ program, strona }) => {
  await doczekaj(async () => (await program.json("/api/kopie")).kopie.length, "automatyczna kopia zapasowa");

  // The request for a backup is held back until the button has been
  // looked at, as a large database would hold it.
  let pusc;
  const wstrzymana = new Promise((r) => { pusc = r; });
  let prosby = 0;
  await strona.route("**/api/kopie", async (trasa) => {
    if (trasa.request().method() !== "POST") return trasa.fallback();
    prosby += 1;
    await wstrzymana;
    return trasa.continue();
  });
  await strona.goto(program.adres + "/#kopie");
  await strona.locator("#lista-kopii tr").first().waitFor();
  const przycisk = strona.locator("#kopia-teraz");
  await przycisk.click();
  await doczekaj(async () => prosby === 1, "prośba o kopię");
  assert.equal(await przycisk.isDisabled(), true);
  // It says that the work is under way, to the eye and to a screen reader.
  assert.equal(await przycisk.textContent(), "Trwa robienie kopii…");
  assert.equal(await przycisk.getAttribute("aria-busy"), "true");
  await zrzut(strona, "kopia-w-toku");
  await przycisk.click({ force: true, timeout: 2000 }).catch(() => {});
  pusc();
  await strona.locator(".komunikat.ok p", { hasText: "Zrobiono kopię zapasową" }).waitFor();
  await doczekaj(async () => !(await przycisk.isDisabled()), "przycisk znów czynny");
  assert.equal(await przycisk.textContent(), "Zrób kopię teraz");
  assert.equal(prosby, 1);
  assert.equal((await program.json("/api/kopie")).kopie.length, 2);

  // A backup written elsewhere: the list says one is being written.
  let trwa = true;
  await strona.route("**/api/kopie", async (trasa) => {
    if (trasa.request().method() !== "GET") return trasa.fallback();
    const odpowiedz = await trasa.fetch();
    return trasa.fulfill({ response: odpowiedz, json: { ...(await odpowiedz.json()), trwa } });
  });
  await strona.reload();
  await strona.locator("#lista-kopii tr").first().waitFor();
  await doczekaj(async () => przycisk.isDisabled(), "przycisk czeka na kopię zrobioną gdzie indziej");
  assert.equal(await przycisk.textContent(), "Trwa robienie kopii…");
  trwa = false;
  await doczekaj(async () => !(await przycisk.isDisabled()), "przycisk czynny po końcu tamtej kopii");

  // The support package, held back the same way.
  let puscPaczke;
  const paczkaWstrzymana = new Promise((r) => { puscPaczke = r; });
  await strona.route("**/api/zgloszenie", async (trasa) => {
    await paczkaWstrzymana;
    return trasa.continue();
  });
  await strona.click("nav button[data-widok=pomoc]");
  const paczka = strona.locator("#zgloszenie");
  const pobranie = strona.waitForEvent("download");
  await paczka.click();
  await doczekaj(async () => (await paczka.textContent()) === "Trwa przygotowanie paczki…", "paczka w toku");
  assert.equal(await paczka.isDisabled(), true);
  puscPaczke();
  await pobranie;
  await doczekaj(async () => !(await paczka.isDisabled()), "przycisk paczki znów czynny");
  assert.equal(await paczka.textContent(), "Zapisz paczkę zgłoszeniową");
}));
