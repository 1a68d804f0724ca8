// Settings made in the page survive a restart; network access writes the
// flag the launcher reads at its next start; the upload limit set there
// holds after it.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { zProgramem, Program, zrzut } = require("./program.js");

test("a settings change survives a restart and creates lan_enabled", { timeout: 120000 }, () => zProgramem(async ({ dom, program, strona }) => {
  await strona.goto(program.adres + "/#ustawienia");
  const form = strona.locator("#ustawienia");
  await strona.waitForFunction(() => document.querySelector("[name=uploads_keep_days]").value === "30");
  await zrzut(strona, "ustawienia");

  // A value out of range: the Polish sentence, and nothing stored.
  await form.locator("[name=backups_keep]").evaluate((el) => { el.removeAttribute("max"); el.value = "500"; });
  await strona.click("#ustawienia button[type=submit]");
  assert.equal(await strona.locator("#komunikaty .komunikat.blad p").first().textContent(),
               "Liczba przechowywanych kopii zapasowych musi być liczbą całkowitą od 1 do 100.");
  assert.equal((await program.json("/api/ustawienia")).backups_keep, 10);

  await form.locator("[name=lan_full_access]").check();
  await form.locator("[name=uploads_keep_days]").fill("7");
  await form.locator("[name=backups_keep]").fill("4");
  await form.locator("[name=upload_limit_mb]").fill("1");
  await strona.click("#ustawienia button[type=submit]");
  await strona.locator("#ustawienia-zapisane", { hasText: "Zapisano." }).waitFor();
  assert.equal(fs.readFileSync(path.join(dom.dane, "lan_enabled"), "utf8"), "1");
  assert.equal(await program.zatrzymaj(), 0);

  program = await Program.uruchom(dom);
  await strona.goto(program.adres + "/#ustawienia");
  await strona.waitForFunction(() => document.querySelector("[name=uploads_keep_days]").value === "7");
  assert.equal(await form.locator("[name=lan_full_access]").isChecked(), true);
  assert.equal(await form.locator("[name=backups_keep]").inputValue(), "4");

  await strona.click("nav button[data-widok=pomoc]");
  await strona.locator("#stan-siec", { hasText: "włączony" }).waitFor();
  assert.equal(await strona.locator("#stan-adres").textContent(), program.adres);
  await zrzut(strona, "pomoc");

  // The limit of 1 MB now holds: a 2 MB file is refused in Polish.
  await strona.click("nav button[data-widok=pliki]");
  await strona.setInputFiles("#wybor-plikow", { name: "duży plik.pdf", mimeType: "application/pdf",
                                                 buffer: Buffer.alloc(2 * 1024 * 1024, 0x25) });
  await strona.click("#wyslij");
  assert.equal(await strona.locator("#komunikaty .komunikat.blad p").first().textContent(),
               "Plik „duży plik.pdf” jest za duży (2 MB). Program przyjmuje pliki do 1 MB; " +
               "granicę można zmienić w Ustawieniach.");
  assert.equal((await program.json("/api/pliki")).length, 0);
}));

// Network access switched on where Windows' firewall asks an administrator:
// the form says so, only on Windows and only while the box is checked. The
// system is whatever the status answer says; Windows' answer is put in its
// place here.
test("the firewall note shows on Windows while network access is checked", { timeout: 120000 }, () => zProgramem(async ({ program, strona }) => {
  const przypadki = [
    { system: null, zaznaczone: true, widoczna: false },
    { system: "windows", zaznaczone: true, widoczna: true },
    { system: "windows", zaznaczone: false, widoczna: false },
    { system: "macos", zaznaczone: true, widoczna: false },
  ];
  for (const { system, zaznaczone, widoczna } of przypadki) {
    await strona.unroute("**/api/stan");
    if (system) {
      await strona.route("**/api/stan", async (trasa) => {
        const odpowiedz = await trasa.fetch();
        trasa.fulfill({ response: odpowiedz, json: { ...(await odpowiedz.json()), system } });
      });
    }
    // A page loaded anew, not a jump to the same address's view.
    await strona.goto("about:blank");
    await strona.goto(program.adres + "/#ustawienia");
    // Every answer in, the status one too: the note then follows the box at once.
    await strona.waitForLoadState("networkidle");
    await strona.locator("[name=lan_full_access]").setChecked(zaznaczone);
    const uwaga = strona.locator("#uwaga-zapora");
    assert.equal(await uwaga.isVisible(), widoczna, `system ${system}, zaznaczone ${zaznaczone}`);
    if (widoczna) assert.match(await uwaga.textContent(), /administratora/);
  }
  assert.equal((await program.json("/api/stan")).system, "inny");
}));
