// The page for keyboard and screen-reader users, in the system's light and
// dark mode: axe-core finds nothing serious on any view, the repair banner,
// the messages, the about text, an upload under way or the drop zone, and no
// live region sits inside another; every control is reached with Tab and
// shows where the focus is; Escape closes what was opened and the focus goes
// back where it was; the buttons of a list's rows say whose they are.
// Screenshots of every view in both modes go to zrzuty/.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { zProgramem, zrzut, doczekaj, bledyAxe, nazwyPrzyciskow, zagniezdzoneObszaryNaZywo,
        oProgramieZMenu } = require("./program.js");

async function sprawdz(strona, opis) {
  assert.deepEqual(await bledyAxe(strona), [], opis);
  assert.deepEqual(await zagniezdzoneObszaryNaZywo(strona), [], opis);
  await zrzut(strona, opis);
}

const WIDOKI = ["pliki", "wyniki", "kopie", "ustawienia", "pomoc"];

for (const tryb of ["light", "dark"]) {
  test(`axe finds nothing serious in ${tryb} mode, on every view and message`, { timeout: 180000 }, () => zProgramem(async ({ dom, program, strona }) => {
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
    await strona.locator("#info").waitFor();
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
  }));
}

test("every control is reached with Tab and shows its focus; Escape closes the about text and messages", { timeout: 120000 }, () => zProgramem(async ({ program, strona }) => {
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

  // The about text takes the focus and gives it back: to the button that
  // opened it, to a row's button where the window's menu opened it, and to
  // the current view's button when the row has gone meanwhile.
  const fokus = () => strona.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.id ||
                                             document.activeElement.textContent);
  const info = strona.locator("#info");
  await strona.goto(program.adres + "/#pomoc");
  await strona.click("#o-programie");
  await info.waitFor();
  assert.equal(await fokus(), "info-zamknij");
  await strona.evaluate(() => KV.pokaz("Próbny komunikat"));
  await strona.keyboard.press("Escape");
  await info.waitFor({ state: "hidden" });
  assert.equal(await fokus(), "o-programie");
  assert.equal(await strona.locator(".komunikat").count(), 1);
  await strona.keyboard.press("Escape");
  await strona.locator(".komunikat").waitFor({ state: "detached" });

  await strona.click("nav button[data-widok=pliki]");
  await strona.getByRole("button", { name: "Usuń plik „cennik.txt”", exact: true }).focus();
  await strona.evaluate(oProgramieZMenu("Kalvon Arkadon 2.10.0"));
  await info.waitFor();
  await strona.click("#info-zamknij");
  assert.equal(await fokus(), "Usuń plik „cennik.txt”");
  await strona.evaluate(oProgramieZMenu("Kalvon Arkadon 2.10.0"));
  await info.waitFor();
  await strona.evaluate(() => odswiezPliki());
  await strona.keyboard.press("Escape");
  await info.waitFor({ state: "hidden" });
  assert.equal(await fokus(), "Pliki");
}));

// A screen reader hears each row's buttons with the entry they act on; the
// eye sees the short words of before.
test("the buttons of every list's rows name their entry", { timeout: 120000 }, () => zProgramem(async ({ dom, program, strona }) => {
  await doczekaj(async () => (await program.json("/api/kopie")).kopie.length, "automatyczna kopia zapasowa");
  const kopia = (await program.json("/api/kopie")).kopie[0].nazwa;
  await fetch(program.adres + "/api/pliki?nazwa=" + encodeURIComponent("Ulotka żółta.pdf"), {
    method: "POST", headers: { "Content-Type": "application/octet-stream" }, body: "%PDF ulotka",
  });
  fs.writeFileSync(path.join(dom.dane, "output", "Wynik łączenia.pdf"), "%PDF wynik");
  await strona.route("**/api/parowanie/stan", (trasa) => trasa.fulfill({ json: {
    dostep_z_sieci: true, kod: "K7QM-4XRT", kod_wazny_sekund: 540, urzadzenia: [
      { id: 1, nazwa: "Recepcja", adres: "192.168.1.23", pierwsze_uzycie: "2026-12-01T09:12:44", ostatnie_uzycie: "2026-12-17T11:40:02" },
    ],
  } }));
  const listy = [
    { widok: "pliki", lista: "#lista-plikow", widac: ["Pobierz", "Usuń"],
      slyszy: ["Pobierz plik „Ulotka żółta.pdf”", "Usuń plik „Ulotka żółta.pdf”"] },
    { widok: "wyniki", lista: "#lista-wynikow", widac: ["Zapisz…"], slyszy: ["Zapisz wynik „Wynik łączenia.pdf”"] },
    { widok: "kopie", lista: "#lista-kopii", widac: ["Zapisz…"], slyszy: [`Zapisz kopię „${kopia}”`] },
    { widok: "ustawienia", lista: "#lista-urzadzen", widac: ["Usuń"], slyszy: ["Usuń urządzenie „Recepcja”"] },
  ];
  for (const { widok, lista, widac, slyszy } of listy) {
    await strona.goto(program.adres + "/#" + widok);
    await strona.locator(lista + " button").first().waitFor();
    assert.deepEqual(await strona.locator(lista + " button").allTextContents(), widac, widok);
    assert.deepEqual(await nazwyPrzyciskow(strona, lista), slyszy, widok);
  }
}));
