// The page for keyboard and screen-reader users, in the system's light and
// dark mode: axe-core finds nothing serious on any view, the repair banner,
// the messages, the about text, an upload under way or the drop zone; every
// control is reached with Tab and shows where the focus is; Escape closes
// what was opened. Screenshots of every view in both modes go to zrzuty/.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Dom, Program, przegladarka, zrzut, doczekaj, bledyAxe } = require("./program.js");

async function sprawdz(strona, opis) {
  assert.deepEqual(await bledyAxe(strona), [], opis);
  await zrzut(strona, opis);
}

const WIDOKI = ["pliki", "wyniki", "kopie", "ustawienia", "pomoc"];

for (const tryb of ["light", "dark"]) {
  test(`axe finds nothing serious in ${tryb} mode, on every view and message`, { timeout: 180000 }, async () => {
    const dom = new Dom();
    const { strona, zamknij } = await przegladarka();
    try {
      const program = await Program.uruchom(dom);
      await doczekaj(async () => (await program.json("/api/kopie")).kopie.length, "automatyczna kopia zapasowa");
      await fetch(program.adres + "/api/pliki?nazwa=" + encodeURIComponent("Ulotka żółta.pdf"), {
        method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: "%PDF ulotka",
      });
      fs.writeFileSync(path.join(dom.dane, "output", "Wynik łączenia.pdf"), "%PDF wynik");
      await strona.emulateMedia({ colorScheme: tryb });
      // The repair report as the program gives it after a restore.
      await strona.route("**/api/naprawa-bazy", (trasa) => trasa.fulfill({ json: {
        uszkodzona: path.join(dom.dane, "arkadon.sqlite.uszkodzona-20260101-120000"),
        przywrocono: "arkadon-20260101-110000.zip", kopia_z: "2026-01-01T11:00:00",
      } }));
      await strona.goto(program.adres + "/#pliki");
      await strona.locator("#lista-plikow tr").waitFor();
      await strona.locator("#naprawa").waitFor();
      await sprawdz(strona, `naprawa-${tryb}`);
      await strona.click("#naprawa-ok");
      await strona.locator("#naprawa").waitFor({ state: "hidden" });

      for (const widok of WIDOKI) {
        await strona.click(`nav button[data-widok=${widok}]`);
        await strona.locator(`#widok-${widok}`).waitFor();
        await strona.waitForLoadState("networkidle");
        await sprawdz(strona, `widok-${widok}-${tryb}`);
      }

      // Messages, the about text, an upload under way and the drop zone.
      await strona.click("#o-programie");
      await strona.evaluate(() => {
        KV.pokaz("Nie udało się zapisać pliku. Spróbuj jeszcze raz.\nZnak błędu: ABC123");
        KV.pokaz("Zapisano: /home/drukarnia/Wyniki/ulotka.pdf", "ok");
      });
      await sprawdz(strona, `komunikaty-${tryb}`);
      await strona.click("nav button[data-widok=pliki]");
      await strona.evaluate(() => {
        const w = wierszWysylki(new File(["x".repeat(1000)], "Katalog wiosna.pdf"));
        pokazPostep(w, 400, performance.now() - 2000);
        wierszWysylki(new File(["x"], "drugi.pdf"));
        document.getElementById("upuszczanie").hidden = false;
      });
      await sprawdz(strona, `wysylanie-${tryb}`);
      await program.zatrzymaj();
    } finally {
      await zamknij();
      dom.usun();
    }
  });
}

test("every control is reached with Tab and shows its focus; Escape closes the about text and messages", { timeout: 120000 }, async () => {
  const dom = new Dom();
  const { strona, zamknij } = await przegladarka();
  try {
    const program = await Program.uruchom(dom);
    await fetch(program.adres + "/api/pliki?nazwa=cennik.txt", {
      method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: "cennik",
    });
    for (const widok of WIDOKI) {
      await strona.goto(program.adres + "/#" + widok);
      await strona.waitForLoadState("networkidle");
      // The controls a mouse user can reach on this view.
      const wszystkie = await strona.evaluate(() => {
        const widoczny = (el) => el.getClientRects().length > 0 || (el.type === "file" && el.closest("section:not([hidden])"));
        return Array.from(document.querySelectorAll("button, input, a[href], select, textarea"))
          .filter((el) => !el.disabled && widoczny(el) && !el.closest("[hidden]"))
          .map((el) => el.id || el.name || el.dataset.widok || el.textContent.trim());
      });
      const osiagniete = new Set();
      for (let i = 0; i < wszystkie.length + 5; i += 1) {
        await strona.keyboard.press("Tab");
        const fokus = await strona.evaluate(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return null;
          // Focus is shown by the control itself, or for the hidden file
          // input by the label that stands for it.
          const pokazuje = el.type === "file" ? document.querySelector(`label[for=${el.id}]`) : el;
          const styl = getComputedStyle(pokazuje);
          return {
            nazwa: el.id || el.name || el.dataset.widok || el.textContent.trim(),
            widac: styl.outlineStyle !== "none" && parseFloat(styl.outlineWidth) >= 2,
          };
        });
        if (!fokus) continue;
        assert.ok(fokus.widac, `${widok}: nie widać fokusu na ${fokus.nazwa}`);
        osiagniete.add(fokus.nazwa);
      }
      assert.deepEqual(wszystkie.filter((n) => !osiagniete.has(n)), [], `${widok}: nieosiągalne klawiszem Tab`);
    }

    await strona.goto(program.adres + "/#pomoc");
    await strona.click("#o-programie");
    await strona.evaluate(() => KV.pokaz("Próbny komunikat"));
    await strona.keyboard.press("Escape");
    await strona.locator("#info").waitFor({ state: "hidden" });
    assert.equal(await strona.locator(".komunikat").count(), 1);
    await strona.keyboard.press("Escape");
    await strona.locator(".komunikat").waitFor({ state: "detached" });
    await program.zatrzymaj();
  } finally {
    await zamknij();
    dom.usun();
  }
});
