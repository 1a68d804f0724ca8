// A real damaged database, restored at the next start from the backup the
// program made by itself: the page tells it once, and never again once
// confirmed.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { zProgramem, Program, zrzut, doczekaj } = require("./program.js");

test("the repair banner shows once after a restore from the automatic backup", { timeout: 120000 }, () => zProgramem(async ({ dom, program, strona }) => {
  // The archive is listed as soon as it has its name; the message follows
  // once the backup has ended.
  const stan = await doczekaj(async () => {
    const s = await program.json("/api/kopie");
    return s.kopie.length && s.automatyczna ? s : null;
  }, "automatyczna kopia zapasowa");
  const kopia = stan.kopie[0].nazwa;
  assert.match(kopia, /^arkadon-\d{8}-\d{6}\.zip$/);
  assert.equal(stan.automatyczna, `Automatyczna kopia zapasowa „${kopia}” zrobiona.`);
  assert.equal(await program.zatrzymaj(), 0);

  fs.writeFileSync(path.join(dom.dane, "arkadon.sqlite"), Buffer.alloc(8192, 0x42));
  program = await Program.uruchom(dom);
  await strona.goto(program.adres + "/");
  const baner = strona.locator("#naprawa");
  await baner.waitFor({ state: "visible" });
  assert.match(await strona.locator("#naprawa-tresc").textContent(),
               new RegExp(`odtworzył go z kopii zapasowej „${kopia.replace(".", "\\.")}” z \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d`));
  assert.match(await strona.locator("#naprawa-plik").textContent(), /arkadon\.sqlite\.uszkodzona-\d{8}-\d{6}$/);
  await zrzut(strona, "naprawa");

  await strona.click("#naprawa-ok");
  await baner.waitFor({ state: "hidden" });
  const raport = strona.waitForResponse((r) => r.url().endsWith("/api/naprawa-bazy"));
  await strona.reload();
  assert.deepEqual(await (await raport).json(), {});
  await strona.locator("#wersja").filter({ hasText: "wersja 2.10.0" }).waitFor();
  assert.equal(await baner.isHidden(), true);
  assert.equal(await program.zatrzymaj(), 0);
}));
