// The views of the start page: files, results, backups, settings, help,
// and once after a database repair, what happened to the database.
"use strict";

const $ = (id) => document.getElementById(id);
let stanProgramu = null;

function rozmiar(bajty) {
  const jednostki = ["B", "KB", "MB", "GB"];
  let wartosc = bajty;
  let i = 0;
  while (wartosc >= 1024 && i < jednostki.length - 1) {
    wartosc /= 1024;
    i += 1;
  }
  return wartosc.toLocaleString("pl-PL", { maximumFractionDigits: i ? 1 : 0 }) + " " + jednostki[i];
}

const data = (iso) => (iso || "").replace("T", " ").slice(0, 16);

// A button that runs `akcja` and shows its failure. `nazwa`, when given, is
// what a screen reader says instead of the text: a row's buttons all read
// alike, so each names its row's entry.
function przycisk(tekst, akcja, nazwa) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = tekst;
  if (nazwa) b.setAttribute("aria-label", nazwa);
  b.addEventListener("click", async () => {
    b.disabled = true;
    try {
      await akcja();
    } catch (blad) {
      KV.pokazBlad(blad);
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

// Long work started by a button: while `tekst` is given the button is
// disabled and says what is under way; with null it is itself again.
function wToku(b, tekst) {
  if (!b.dataset.napis) b.dataset.napis = b.textContent;
  b.disabled = Boolean(tekst);
  b.textContent = tekst || b.dataset.napis;
  if (tekst) b.setAttribute("aria-busy", "true");
  else b.removeAttribute("aria-busy");
}

// Fills a table body with one row per entry: the given cells, then buttons.
function wypelnij(tbody, puste, wpisy, komorki, przyciski) {
  tbody.replaceChildren();
  for (const wpis of wpisy) {
    const wiersz = document.createElement("tr");
    for (const tekst of komorki(wpis)) {
      const td = document.createElement("td");
      td.textContent = tekst;
      wiersz.append(td);
    }
    const akcje = document.createElement("td");
    akcje.className = "akcje";
    akcje.append(...przyciski(wpis));
    wiersz.append(akcje);
    tbody.append(wiersz);
  }
  puste.hidden = wpisy.length > 0;
}

// --- Files

async function odswiezPliki() {
  const lista = await KV.zadanie("/api/pliki");
  wypelnij($("lista-plikow"), $("pliki-puste"), lista, (p) => [p.nazwa, rozmiar(p.rozmiar), data(p.kiedy)], (p) => [
    przycisk("Pobierz", () => KV.pobierz("/api/pliki/" + encodeURIComponent(p.id)), "Pobierz plik „" + p.nazwa + "”"),
    przycisk("Usuń", async () => {
      if (!confirm("Usunąć plik „" + p.nazwa + "” z programu?")) return;
      await KV.zadanie("/api/pliki/" + encodeURIComponent(p.id), { method: "DELETE" });
      await odswiezPliki();
    }, "Usuń plik „" + p.nazwa + "”"),
  ]);
}

function pokazWybrane() {
  const nazwy = Array.from($("wybor-plikow").files, (p) => p.name);
  $("wybrane").textContent = nazwy.length ? "Wybrane: " + nazwy.join(", ") : "Nie wybrano plików.";
}

// "12 s", "3 min 5 s", "1 godz. 2 min": what is left of an upload.
function czas(sekundy) {
  const s = Math.max(1, Math.round(sekundy));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " godz. " + Math.floor((s % 3600) / 60) + " min";
}

// Uploads go one after the other, each with its line in the list: a bar,
// what has gone, the speed, the time left, and Cancel.
const kolejka = [];
let wysylanie = false;
let wyslaneWSerii = 0;

function wierszWysylki(plik) {
  const li = document.createElement("li");
  const nazwa = document.createElement("span");
  nazwa.className = "nazwa";
  nazwa.textContent = plik.name;
  const pasek = document.createElement("progress");
  pasek.max = Math.max(plik.size, 1);
  pasek.value = 0;
  pasek.setAttribute("aria-label", "Wysyłanie pliku „" + plik.name + "”");
  const opis = document.createElement("span");
  opis.className = "uwaga";
  opis.textContent = "Czeka na swoją kolej.";
  const anuluj = document.createElement("button");
  anuluj.type = "button";
  anuluj.textContent = "Anuluj";
  anuluj.setAttribute("aria-label", "Anuluj wysyłanie pliku „" + plik.name + "”");
  li.append(nazwa, pasek, opis, anuluj);
  $("wysylane").append(li);
  return { plik, li, pasek, opis, anuluj, anulowane: false, wysylka: null };
}

function pokazPostep(w, wyslane, poczatek) {
  w.pasek.value = wyslane;
  const sekundy = (performance.now() - poczatek) / 1000;
  let tekst = rozmiar(wyslane) + " z " + rozmiar(w.plik.size);
  if (sekundy >= 0.5 && wyslane > 0) {
    const predkosc = wyslane / sekundy;
    tekst += " · " + rozmiar(predkosc) + "/s · zostało " + czas((w.plik.size - wyslane) / predkosc);
  }
  w.opis.textContent = tekst;
}

// Cancel: a queued file leaves the queue; a transfer under way is stopped
// (the program drops the part it has received when the connection ends),
// and then the upload is removed by the name the page gave it: the program
// may already have taken every byte in, and then the removal (or, if it
// comes first, the program's memory of it) makes sure nothing stays.
function anuluj(w) {
  w.anulowane = true;
  w.anuluj.disabled = true;
  const wKolejce = kolejka.indexOf(w);
  if (wKolejce >= 0) {
    kolejka.splice(wKolejce, 1);
    zakonczWysylke(w, "Anulowano wysyłanie pliku „" + w.plik.name + "”.");
  } else {
    w.opis.textContent = "Anuluję…";
    if (w.wysylka) w.wysylka.przerwij();
  }
}

// 16 random hex digits: the page's name of one upload.
function identyfikatorWysylki() {
  return Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
}

function zakonczWysylke(w, komunikat) {
  w.li.remove();
  if (komunikat) $("postep").textContent = komunikat;
}

async function wyslijJeden(w) {
  const poczatek = performance.now();
  const id = identyfikatorWysylki();
  w.wysylka = KV.wyslijPlik("/api/pliki?nazwa=" + encodeURIComponent(w.plik.name) + "&id=" + id, w.plik,
                            (wyslane) => pokazPostep(w, wyslane, poczatek));
  pokazPostep(w, 0, poczatek);
  let blad = null;
  try {
    await w.wysylka.wynik;
  } catch (e) {
    blad = e;
  }
  if (w.anulowane) {
    try {
      await KV.zadanie("/api/pliki/" + id, { method: "DELETE" });
      zakonczWysylke(w, "Anulowano wysyłanie pliku „" + w.plik.name + "”.");
    } catch (e) {
      zakonczWysylke(w, null);
      KV.pokazBlad(e);
    }
    return;
  }
  zakonczWysylke(w, null);
  if (blad) KV.pokazBlad(blad);
  else wyslaneWSerii += 1;
}

async function wyslijKolejke() {
  if (wysylanie) return;
  wysylanie = true;
  wyslaneWSerii = 0;
  try {
    while (kolejka.length) {
      await wyslijJeden(kolejka.shift());
      await odswiezPliki().catch(KV.pokazBlad);
    }
  } finally {
    wysylanie = false;
  }
  if (wyslaneWSerii) $("postep").textContent = "Wysłano plików: " + wyslaneWSerii + ".";
}

// What the picker and a drop both do: files over the limit are refused at
// once, the rest join the queue.
function wyslijPliki(pliki) {
  const limit = stanProgramu ? stanProgramu.limit_mb : null;
  for (const plik of pliki) {
    if (limit && plik.size > limit * 1024 * 1024) {
      KV.pokaz("Plik „" + plik.name + "” jest za duży (" + rozmiar(plik.size) + "). Program przyjmuje pliki do " +
               limit + " MB; granicę można zmienić w Ustawieniach.");
      continue;
    }
    const w = wierszWysylki(plik);
    w.anuluj.addEventListener("click", () => anuluj(w));
    kolejka.push(w);
  }
  wyslijKolejke().catch(KV.pokazBlad);
}

async function wyslijWybrane() {
  const pliki = Array.from($("wybor-plikow").files);
  if (!pliki.length) {
    KV.pokaz("Najpierw wybierz plik albo kilka plików.");
    return;
  }
  $("wybor-plikow").value = "";
  pokazWybrane();
  wyslijPliki(pliki);
}

// Files dragged over the page: a drop zone over all of it while they are
// held over it, and once dropped they are sent as if picked. Without this a
// dropped file would replace the page. The counter follows enter and leave
// over the elements inside.
let przeciagane = 0;

function niesiePliki(e) {
  return Boolean(e.dataTransfer) && Array.from(e.dataTransfer.types).includes("Files");
}

function pokazStrefe(widoczna) {
  $("upuszczanie").hidden = !widoczna;
}

document.addEventListener("dragenter", (e) => {
  if (!niesiePliki(e)) return;
  e.preventDefault();
  przeciagane += 1;
  pokazStrefe(true);
});
document.addEventListener("dragover", (e) => {
  if (!niesiePliki(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = "copy";
});
document.addEventListener("dragleave", (e) => {
  if (!niesiePliki(e)) return;
  przeciagane = Math.max(0, przeciagane - 1);
  if (!przeciagane) pokazStrefe(false);
});
document.addEventListener("drop", (e) => {
  if (!niesiePliki(e)) return;
  e.preventDefault();
  przeciagane = 0;
  pokazStrefe(false);
  // A folder comes as an entry of its own, which cannot be sent as a file.
  const foldery = new Set();
  for (const element of Array.from(e.dataTransfer.items || [])) {
    const wpis = element.webkitGetAsEntry ? element.webkitGetAsEntry() : null;
    if (wpis && wpis.isDirectory) foldery.add(wpis.name);
  }
  const pliki = Array.from(e.dataTransfer.files).filter((p) => !foldery.has(p.name));
  for (const nazwa of foldery)
    KV.pokaz("Folderu „" + nazwa + "” nie można wysłać. Otwórz go i przeciągnij pliki, które są w środku.");
  if (!pliki.length) return;
  if (location.hash !== "#pliki") location.hash = "pliki";
  wyslijPliki(pliki);
});

// --- Results

// "Zapisz…" of a result or a backup: in the window through its save dialog
// (`folder` is the window's name of where the file lies, none for results),
// in a browser as a download from `adres`.
function przyciskZapisz(nazwa, opis, adres, ...folder) {
  return przycisk("Zapisz…", async () => {
    const api = KV.most();
    if (!api) return KV.pobierz(adres + encodeURIComponent(nazwa));
    const cel = await api.save_output(nazwa, ...folder);
    if (cel) KV.pokaz("Zapisano: " + cel, "ok");
  }, "Zapisz " + opis + " „" + nazwa + "”");
}

async function odswiezWyniki() {
  const lista = await KV.zadanie("/api/wyniki");
  wypelnij($("lista-wynikow"), $("wyniki-puste"), lista, (w) => [w.nazwa, rozmiar(w.rozmiar), data(w.kiedy)], (w) => [
    przyciskZapisz(w.nazwa, "wynik", "/api/wyniki/"),
  ]);
}

// --- Backups

let kopiaZTejStrony = false;
let czekaNaKopie = null;

async function odswiezKopie() {
  const stan = await KV.zadanie("/api/kopie");
  $("kopia-auto").textContent = stan.automatyczna;
  // One backup at a time: while one is being written (the automatic one, or
  // one asked for in another window) the button waits, and the list is
  // looked at again until it is done.
  if (!kopiaZTejStrony) wToku($("kopia-teraz"), stan.trwa ? "Trwa robienie kopii…" : null);
  clearTimeout(czekaNaKopie);
  if (stan.trwa) czekaNaKopie = setTimeout(() => odswiezKopie().catch(KV.pokazBlad), 1000);
  wypelnij($("lista-kopii"), $("kopie-puste"), stan.kopie, (k) => [k.nazwa, rozmiar(k.rozmiar), data(k.kiedy)], (k) => [
    przyciskZapisz(k.nazwa, "kopię", "/api/kopie/", "backups"),
  ]);
}

async function zrobKopie() {
  const przycisk = $("kopia-teraz");
  wToku(przycisk, "Trwa robienie kopii…");
  kopiaZTejStrony = true;
  try {
    const kopia = await KV.zadanie("/api/kopie", { method: "POST" });
    KV.pokaz("Zrobiono kopię zapasową „" + kopia.nazwa + "”.", "ok");
  } finally {
    kopiaZTejStrony = false;
    wToku(przycisk, null);
  }
  await odswiezKopie();
}

// --- Settings

// The form's number fields carry the settings' names, so the list of
// settings is written once, in the form.
function polaLiczbowe(form) {
  return form.querySelectorAll("input[type=number]");
}

async function pokazUstawienia() {
  const u = await KV.zadanie("/api/ustawienia");
  const form = $("ustawienia");
  form.lan_full_access.checked = Boolean(u.lan_full_access);
  for (const pole of polaLiczbowe(form)) pole.value = u[pole.name];
  if (!stanProgramu) stanProgramu = await KV.zadanie("/api/stan");
  pokazUwageOZaporze();
  await pokazParowanie();
}

// --- Pairing: the code for a new device and the devices paired so far.
// Only this computer may see and change them; a paired device is told so.

let odswiezanieParowania = null;

function pokazStanParowania(stan) {
  $("parowanie-wylaczone").hidden = Boolean(stan.kod);
  $("parowanie-kod-ramka").hidden = !stan.kod;
  $("parowanie-kod").textContent = stan.kod || "";
  $("parowanie-port").textContent = stanProgramu ? stanProgramu.adres.split(":").pop() : "";
  const minuty = Math.ceil((stan.kod_wazny_sekund || 0) / 60);
  $("parowanie-waznosc").textContent = "Kod jest ważny jeszcze " + minuty + " min i działa tylko dla jednego urządzenia.";
  wypelnij($("lista-urzadzen"), $("urzadzenia-puste"), stan.urzadzenia,
    (u) => [u.nazwa, u.adres, data(u.pierwsze_uzycie), data(u.ostatnie_uzycie)], (u) => [
      przycisk("Usuń", async () => {
        const nowy = await KV.zadanie("/api/parowanie/urzadzenia/" + u.id, { method: "DELETE" });
        KV.pokaz("Usunięto urządzenie „" + u.nazwa + "”: program nie odpowie mu już bez nowego parowania.", "ok");
        pokazStanParowania(nowy);
      }, "Usuń urządzenie „" + u.nazwa + "”"),
    ]);
}

async function pokazParowanie() {
  clearTimeout(odswiezanieParowania);
  let stan;
  try {
    stan = await KV.zadanie("/api/parowanie/stan");
  } catch (blad) {
    // Another device of the network: the code and the list stay on this computer.
    $("parowanie-tu").hidden = false;
    $("parowanie-zarzadzanie").hidden = true;
    return;
  }
  pokazStanParowania(stan);
  // A device may pair meanwhile (the code is then used) and the code expires:
  // the view follows while it is open.
  odswiezanieParowania = setTimeout(() => {
    if (!$("widok-ustawienia").hidden) pokazParowanie().catch(KV.pokazBlad);
  }, 5000);
}

async function nowyKodParowania() {
  pokazStanParowania(await KV.zadanie("/api/parowanie/kod", { method: "POST" }));
}

// A program installed without administrator rights cannot let itself
// through Windows' firewall: whoever switches network access on there is
// told that Windows may ask for an administrator.
function pokazUwageOZaporze() {
  const naWindows = Boolean(stanProgramu) && stanProgramu.system === "windows";
  $("uwaga-zapora").hidden = !(naWindows && $("ustawienia").lan_full_access.checked);
}

async function zapiszUstawienia(e) {
  e.preventDefault();
  const form = $("ustawienia");
  const zmiany = { lan_full_access: form.lan_full_access.checked };
  for (const pole of polaLiczbowe(form)) zmiany[pole.name] = Number(pole.value);
  $("ustawienia-zapisane").textContent = "";
  try {
    await KV.wyslijJson("/api/ustawienia", zmiany);
    $("ustawienia-zapisane").textContent = "Zapisano.";
    await pokazUstawienia();
  } catch (blad) {
    KV.pokazBlad(blad);
  }
}

// --- Help: status, the support package, the about text

async function pokazStan() {
  stanProgramu = await KV.zadanie("/api/stan");
  $("wersja").textContent = "wersja " + stanProgramu.wersja;
  $("stan-wersja").textContent = stanProgramu.wersja;
  $("stan-dane").textContent = stanProgramu.dane;
  $("stan-adres").textContent = stanProgramu.adres;
  $("stan-siec").textContent = stanProgramu.siec ? "włączony" : "wyłączony (tylko ten komputer)";
  $("stan-log").textContent = stanProgramu.log;
  const api = KV.most();
  if (!api) return;
  const okno = await api.app_info();
  const opisy = { version: "Wersja okna", platform: "System", product: "Program", data_dir: "Dane okna" };
  const dl = $("stan-okna");
  // The view asks again each time it is shown, at the start perhaps twice at once.
  dl.replaceChildren();
  for (const [klucz, opis] of Object.entries(opisy)) {
    const dt = document.createElement("dt");
    dt.textContent = opis;
    const dd = document.createElement("dd");
    dd.textContent = okno[klucz] === undefined ? "" : String(okno[klucz]);
    dl.append(dt, dd);
  }
  dl.hidden = false;
}

function oProgramie() {
  const s = stanProgramu || {};
  KV.info((s.nazwa || "Kalvon Arkadon") + " " + (s.wersja || "") + "\n\nDane: " + (s.dane || "") +
          "\nLog: " + (s.log || ""));
}

// --- The repair report, shown once

function opisNaprawy(raport) {
  if (raport.przywrocono) {
    return "Plik bazy danych był uszkodzony, więc program odtworzył go z kopii zapasowej „" +
      raport.przywrocono + "” z " + raport.kopia_z.replace("T", " ") +
      ". Zmiany zapisane po tej chwili trzeba wprowadzić ponownie.";
  }
  return "Plik bazy danych był uszkodzony, a nie było zdrowej kopii zapasowej, " +
    "więc program zaczął z pustą bazą. Ustawienia wróciły do domyślnych.";
}

async function pokazNaprawe() {
  const raport = await KV.zadanie("/api/naprawa-bazy");
  if (!raport || !raport.uszkodzona) return;
  $("naprawa-tresc").textContent = opisNaprawy(raport);
  $("naprawa-plik").textContent = raport.uszkodzona;
  $("naprawa").hidden = false;
}

async function potwierdzNaprawe() {
  await KV.zadanie("/api/naprawa-bazy/przeczytane", { method: "POST" });
  $("naprawa").hidden = true;
}

// --- Views

const widoki = { pliki: odswiezPliki, wyniki: odswiezWyniki, kopie: odswiezKopie, ustawienia: pokazUstawienia, pomoc: pokazStan };

function przelacz(nazwa) {
  if (!widoki[nazwa]) nazwa = "pliki";
  for (const sekcja of document.querySelectorAll(".widok")) sekcja.hidden = sekcja.id !== "widok-" + nazwa;
  for (const b of document.querySelectorAll("nav button")) {
    b.classList.toggle("wybrany", b.dataset.widok === nazwa);
    if (b.dataset.widok === nazwa) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  widoki[nazwa]().catch(KV.pokazBlad);
}

function podlacz(id, akcja) {
  $(id).addEventListener("click", () => akcja().catch(KV.pokazBlad));
}

for (const b of document.querySelectorAll("nav button"))
  b.addEventListener("click", () => { location.hash = b.dataset.widok; });
window.addEventListener("hashchange", () => przelacz(location.hash.slice(1)));
podlacz("wyslij", wyslijWybrane);
$("wybor-plikow").addEventListener("change", pokazWybrane);
podlacz("kopia-teraz", zrobKopie);
podlacz("naprawa-ok", potwierdzNaprawe);
// Built by a POST (no GET changes anything), then downloaded from where it lies.
podlacz("zgloszenie", async () => {
  const przycisk = $("zgloszenie");
  wToku(przycisk, "Trwa przygotowanie paczki…");
  try {
    const paczka = await KV.zadanie("/api/zgloszenie", { method: "POST" });
    await KV.pobierz(paczka.adres);
  } finally {
    wToku(przycisk, null);
  }
});
podlacz("pokaz-folder", () => KV.most().reveal(""));
$("o-programie").addEventListener("click", oProgramie);
$("info-zamknij").addEventListener("click", KV.zamknijInfo);
// Escape closes what was opened last: the about text, else the newest message.
document.addEventListener("keydown", (e) => {
  if (e.key !== "Escape" || e.defaultPrevented) return;
  const komunikat = document.querySelector("#komunikaty .komunikat");
  if (!$("info").hidden) KV.zamknijInfo();
  else if (komunikat) komunikat.remove();
  else return;
  e.preventDefault();
});
$("ustawienia").addEventListener("submit", zapiszUstawienia);
podlacz("parowanie-nowy", nowyKodParowania);
$("ustawienia").lan_full_access.addEventListener("change", pokazUwageOZaporze);
if (KV.most()) for (const el of document.querySelectorAll(".tylko-okno")) el.hidden = false;

pokazStan().catch(KV.pokazBlad);
pokazNaprawe().catch(KV.pokazBlad);
przelacz(location.hash.slice(1));
