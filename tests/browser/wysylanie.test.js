// Sending files as a desktop program does: files dropped anywhere on the
// page are sent as picked ones are; each upload shows its progress and can be
// cancelled, and a cancelled one leaves nothing in the program, neither the
// part received so far nor a record.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { zProgramem, Program, zrzut, doczekaj } = require("./program.js");

// Fires the drag events a file manager would, with these files, at the
// element `cel` (a selector); `upusc` false stops while they are held over it.
function przeciagnij(strona, cel, pliki, upusc) {
  return strona.evaluate(({ cel, pliki, upusc }) => {
    const dane = new DataTransfer();
    for (const p of pliki) dane.items.add(new File([p.tresc], p.nazwa, { type: "application/octet-stream" }));
    const element = document.querySelector(cel);
    const zdarzenie = (typ) => element.dispatchEvent(new DragEvent(typ, { dataTransfer: dane, bubbles: true, cancelable: true }));
    zdarzenie("dragenter");
    const przyjmie = !zdarzenie("dragover");
    if (upusc) zdarzenie("drop");
    return przyjmie;
  }, { cel, pliki, upusc });
}

const czesci = (dom) => {
  const folder = path.join(dom.dane, "uploads", ".odbierane");
  return fs.existsSync(folder) ? fs.readdirSync(folder) : [];
};

test("files dropped anywhere on the page are sent like picked ones, with a drop zone while held over it", { timeout: 120000 }, () => zProgramem(async ({ dom, program, strona }) => {
  await strona.goto(program.adres + "/#wyniki");
  await strona.locator("#wyniki-puste").waitFor();
  const strefa = strona.locator("#upuszczanie");
  assert.equal(await strefa.isVisible(), false);
  const pliki = [{ nazwa: "Wizytówki – żółte.pdf", tresc: "%PDF wizytówki" }, { nazwa: "plakat.png", tresc: "PNG plakat" }];
  // Held over the results view: the page takes the drop (so the browser
  // would not open the file in its place) and shows where to drop.
  assert.equal(await przeciagnij(strona, "#widok-wyniki p", pliki, false), true);
  await strefa.waitFor();
  await zrzut(strona, "upuszczanie");
  await strona.evaluate(() => document.body.dispatchEvent(new DragEvent("dragleave", { dataTransfer: new DataTransfer(), bubbles: true })));

  await przeciagnij(strona, "#widok-wyniki p", pliki, true);
  await strona.locator("#postep", { hasText: "Wysłano plików: 2." }).waitFor();
  assert.equal(await strefa.isVisible(), false);
  assert.equal(new URL(strona.url()).hash, "#pliki");
  await strona.locator("#lista-plikow tr").nth(1).waitFor();
  const lista = await program.json("/api/pliki");
  assert.deepEqual(lista.map((p) => [p.nazwa, p.rozmiar]).sort(),
                   [["Wizytówki – żółte.pdf", 15], ["plakat.png", 10]]);
  assert.equal(fs.readFileSync(path.join(dom.dane, "uploads", "Wizytówki – żółte.pdf"), "utf8"), "%PDF wizytówki");

  // The picker's limit holds for a drop too.
  await program.json("/api/ustawienia", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ upload_limit_mb: 1 }),
  });
  await program.zatrzymaj();
  const drugi = await Program.uruchom(dom);
  await strona.goto(drugi.adres + "/#pliki");
  await strona.locator("#lista-plikow tr").nth(1).waitFor();
  await strona.locator("#stan-wersja", { hasNotText: "…" }).waitFor({ state: "attached" });
  await przeciagnij(strona, "#widok-pliki h2", [{ nazwa: "za duży.pdf", tresc: "x".repeat(1024 * 1024 + 1) }], true);
  await strona.locator(".komunikat.blad p", { hasText: "Plik „za duży.pdf” jest za duży" }).waitFor();
  assert.equal((await drugi.json("/api/pliki")).length, 2);
}));

test("an upload shows what has gone, its speed and the time left; Cancel stops it and leaves nothing", { timeout: 180000 }, () => zProgramem(async ({ dom, program, kontekst, strona }) => {
  await strona.goto(program.adres + "/#pliki");
  await strona.locator("#pliki-puste").waitFor();
  // A slow line, as to a computer across the shop's network, so that the
  // upload is still under way while it is looked at.
  const cdp = await kontekst.newCDPSession(strona);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 512 * 1024,
  });
  const duzy = path.join(dom.katalog, "Katalog wiosna.pdf");
  fs.writeFileSync(duzy, Buffer.alloc(64 * 1024 * 1024, 7));
  const maly = path.join(dom.katalog, "drugi.pdf");
  fs.writeFileSync(maly, "%PDF drugi");
  await strona.setInputFiles("#wybor-plikow", [duzy, maly]);
  await strona.click("#wyslij");
  const pierwszy = strona.locator("#wysylane li", { hasText: "Katalog wiosna.pdf" });
  const drugi = strona.locator("#wysylane li", { hasText: "drugi.pdf" });
  // One after the other: the second waits its turn.
  await drugi.getByText("Czeka na swoją kolej.").waitFor();
  await pierwszy.locator(".uwaga", { hasText: /^[\d,]+ (B|KB|MB) z 64 MB · [\d,]+ (B|KB|MB)\/s · zostało \d+/ }).waitFor();
  assert.ok(Number(await pierwszy.locator("progress").getAttribute("value")) > 0);
  // The program is receiving the body into its part file.
  await doczekaj(async () => czesci(dom).length === 1, "plik częściowy u programu");
  await zrzut(strona, "wysylanie");

  // The queued one leaves the queue without a request; the one under way
  // is stopped and the program drops what it had.
  await drugi.getByRole("button", { name: "Anuluj wysyłanie pliku „drugi.pdf”" }).click();
  await drugi.waitFor({ state: "detached" });
  await pierwszy.getByRole("button", { name: /^Anuluj/ }).click();
  await pierwszy.waitFor({ state: "detached" });
  await strona.locator("#postep", { hasText: "Anulowano wysyłanie pliku „Katalog wiosna.pdf”." }).waitFor();
  await doczekaj(async () => czesci(dom).length === 0, "usunięcia pliku częściowego: " + czesci(dom).join(", "));
  assert.deepEqual(await program.json("/api/pliki"), []);
  assert.deepEqual(fs.readdirSync(path.join(dom.dane, "uploads")).filter((n) => n !== ".odbierane"), []);
  assert.equal(await strona.locator("#wysylane li").count(), 0);

  // And the next upload goes through as usual.
  await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
  await strona.setInputFiles("#wybor-plikow", [{ name: "po anulowaniu.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF") }]);
  await strona.click("#wyslij");
  await strona.locator("#postep", { hasText: "Wysłano plików: 1." }).waitFor();
  assert.deepEqual((await program.json("/api/pliki")).map((p) => p.nazwa), ["po anulowaniu.pdf"]);
}));
