// Pairing as users see it, in the system's light and dark mode: the page a
// device of the network gets until it is paired (axe-core finds nothing
// serious there, its refusal is shown in Polish), and the settings view on
// this computer with the code and two paired devices, one of which is
// removed. The devices themselves come from the test: a browser on this
// computer is never asked to pair. Screenshots go to zrzuty/.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { zProgramem, zrzut, bledyAxe, zagniezdzoneObszaryNaZywo } = require("./program.js");

const URZADZENIA = [
  { id: 1, nazwa: "Recepcja", adres: "192.168.1.23", pierwsze_uzycie: "2026-12-01T09:12:44", ostatnie_uzycie: "2026-12-17T11:40:02" },
  { id: 2, nazwa: "Laptop Ani — zaplecze", adres: "192.168.1.57", pierwsze_uzycie: "2026-12-10T14:03:10", ostatnie_uzycie: "2026-12-16T18:22:51" },
];

for (const tryb of ["light", "dark"]) {
  test(`the pairing page and the paired devices in ${tryb} mode`, { timeout: 120000 }, () => zProgramem(async ({ program, strona }) => {
    await strona.emulateMedia({ colorScheme: tryb });

    await strona.goto(program.adres + "/parowanie.html");
    await strona.locator("#kod").waitFor();
    assert.deepEqual(await bledyAxe(strona), [], `parowanie-${tryb}`);
    await zrzut(strona, `parowanie-${tryb}`);
    // The program's refusal reaches the page as its own sentence (this
    // computer needs no pairing, so the program refuses it here).
    await strona.fill("#kod", "abcd-efgh");
    await strona.fill("#nazwa", "Recepcja");
    await strona.click("button[type=submit]");
    await strona.locator("#komunikaty .komunikat.blad").waitFor();
    assert.equal(await strona.locator("#komunikaty p").textContent(),
                 "Ten komputer nie potrzebuje parowania: program działa na nim bez kodu.");
    assert.deepEqual(await bledyAxe(strona), [], `parowanie-blad-${tryb}`);
    assert.deepEqual(await zagniezdzoneObszaryNaZywo(strona), [], `parowanie-blad-${tryb}`);
    await zrzut(strona, `parowanie-blad-${tryb}`);

    // The settings view while network access is on, with two devices.
    let urzadzenia = URZADZENIA;
    await strona.route("**/api/parowanie/stan", (trasa) => trasa.fulfill({ json: {
      dostep_z_sieci: true, kod: "K7QM-4XRT", kod_wazny_sekund: 540, urzadzenia,
    } }));
    await strona.route("**/api/parowanie/urzadzenia/*", (trasa) => {
      assert.equal(trasa.request().method(), "DELETE");
      urzadzenia = urzadzenia.filter((u) => "/api/parowanie/urzadzenia/" + u.id !== new URL(trasa.request().url()).pathname);
      trasa.fulfill({ json: { dostep_z_sieci: true, kod: "K7QM-4XRT", kod_wazny_sekund: 540, urzadzenia } });
    });
    await strona.goto(program.adres + "/#ustawienia");
    await strona.locator("#lista-urzadzen tr").nth(1).waitFor();
    assert.equal(await strona.locator("#parowanie-kod").textContent(), "K7QM-4XRT");
    assert.equal(await strona.locator("#parowanie-waznosc").textContent(),
                 "Kod jest ważny jeszcze 9 min i działa tylko dla jednego urządzenia.");
    assert.deepEqual(await strona.locator("#lista-urzadzen tr td:first-child").allTextContents(),
                     ["Recepcja", "Laptop Ani — zaplecze"]);
    assert.deepEqual(await bledyAxe(strona), [], `ustawienia-urzadzenia-${tryb}`);
    await zrzut(strona, `ustawienia-urzadzenia-${tryb}`);

    await strona.getByRole("button", { name: "Usuń urządzenie „Recepcja”", exact: true }).click();
    await strona.locator("#komunikaty .komunikat.ok").waitFor();
    assert.deepEqual(await strona.locator("#lista-urzadzen tr td:first-child").allTextContents(),
                     ["Laptop Ani — zaplecze"]);

    // Without the mock: the program's own answer, network access off, no code.
    await strona.unrouteAll();
    await strona.reload();
    await strona.locator("#urzadzenia-puste").waitFor();
    assert.equal(await strona.locator("#parowanie-kod-ramka").isHidden(), true);
    assert.equal(await strona.locator("#parowanie-wylaczone").isVisible(), true);
  }));
}
