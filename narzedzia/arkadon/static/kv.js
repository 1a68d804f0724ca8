// KV: what every view of the interface shares — requests to the program
// with their Polish errors put in view, the native window's bridge when
// there is one, downloads, the about text, and reports of errors inside
// the page itself.
"use strict";

// A property of window: the native window looks for window.KV.
var KV = (() => {
  const komunikaty = () => document.getElementById("komunikaty");

  // The bridge of the native window; absent in an ordinary browser.
  function most() {
    return window.kalvon && window.kalvon.api ? window.kalvon.api : null;
  }

  // Shows a message where the user looks: at the top, until closed.
  function pokaz(tekst, rodzaj) {
    // No role of its own: the message area is the one live region, which
    // announces each message once as it comes in.
    const ramka = document.createElement("div");
    ramka.className = "komunikat " + (rodzaj || "blad");
    const tresc = document.createElement("p");
    tresc.textContent = tekst;
    const zamknij = document.createElement("button");
    zamknij.type = "button";
    zamknij.textContent = "Zamknij";
    zamknij.addEventListener("click", () => ramka.remove());
    ramka.append(tresc, zamknij);
    komunikaty().prepend(ramka);
    ramka.scrollIntoView({ block: "nearest" });
  }

  // Any failure as one Polish text: the program's `detail` (which carries
  // the error sign where there is one), or the bridge's sentence.
  function pokazBlad(blad) {
    pokaz(blad && blad.message ? blad.message : String(blad));
  }

  const NIE_ODPOWIADA = "Program nie odpowiada. Spróbuj jeszcze raz za chwilę.";

  async function wyslij(adres, opcje) {
    try {
      return await fetch(adres, opcje);
    } catch (e) {
      throw new Error(NIE_ODPOWIADA);
    }
  }

  // The Error for a failed answer of the given status and parsed body:
  // its `detail`, with the error sign.
  function bladZDanych(status, dane) {
    let tekst = dane && typeof dane.detail === "string" && dane.detail.trim()
      ? dane.detail
      : "Program nie wykonał tej operacji (kod " + status + "). Spróbuj jeszcze raz.";
    if (dane && dane.error_id && !tekst.includes(dane.error_id)) tekst += "\nZnak błędu: " + dane.error_id;
    const blad = new Error(tekst);
    blad.znak = dane && dane.error_id;
    return blad;
  }

  async function bladOdpowiedzi(odpowiedz) {
    let dane = null;
    try {
      dane = await odpowiedz.json();
    } catch (e) {
      dane = null;
    }
    return bladZDanych(odpowiedz.status, dane);
  }

  // A request to the program; the parsed JSON answer, or an Error whose
  // message is the Polish text to show.
  async function zadanie(adres, opcje) {
    const odpowiedz = await wyslij(adres, opcje);
    if (!odpowiedz.ok) throw await bladOdpowiedzi(odpowiedz);
    return odpowiedz.json();
  }

  // Sends a file as the body of a POST, telling `postep(wyslane)` how many
  // bytes have gone (fetch cannot tell that). Gives { wynik, przerwij }: the
  // promise of the parsed answer, and a function that stops the transfer
  // (the promise then rejects).
  function wyslijPlik(adres, plik, postep) {
    const xhr = new XMLHttpRequest();
    const wynik = new Promise((gotowe, blad) => {
      xhr.open("POST", adres);
      xhr.setRequestHeader("Content-Type", "application/octet-stream");
      xhr.upload.addEventListener("progress", (e) => postep(e.loaded));
      xhr.addEventListener("load", () => {
        let dane = null;
        try {
          dane = JSON.parse(xhr.responseText);
        } catch (e) {
          dane = null;
        }
        if (xhr.status >= 200 && xhr.status < 300 && dane) gotowe(dane);
        else blad(bladZDanych(xhr.status, dane));
      });
      xhr.addEventListener("error", () => blad(new Error(NIE_ODPOWIADA)));
      xhr.addEventListener("abort", () => blad(new Error("Przerwano wysyłanie.")));
      xhr.send(plik);
    });
    return { wynik, przerwij: () => xhr.abort() };
  }

  function wyslijJson(adres, wartosc) {
    return zadanie(adres, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(wartosc),
    });
  }

  // Saves a download of the program: in the window through its save dialog,
  // in a browser as an ordinary download. A browser would save an error
  // answer as if it were the file, so the answer's head is looked at first
  // (its body is not fetched) and a failure shown.
  async function pobierz(adres) {
    const api = most();
    if (api) {
      const cel = await api.save_url(adres);
      if (cel) pokaz("Zapisano: " + cel, "ok");
      return;
    }
    const przerwij = new AbortController();
    const odpowiedz = await wyslij(adres, { signal: przerwij.signal });
    if (!odpowiedz.ok) throw await bladOdpowiedzi(odpowiedz);
    przerwij.abort();
    const link = document.createElement("a");
    link.href = adres;
    link.download = "";
    document.body.append(link);
    link.click();
    link.remove();
  }

  // Where the focus was when the about text opened, to go back there.
  let fokusPrzedInfo = null;

  // The about text, shown in the page (the window's menu calls this).
  function info(tekst) {
    document.getElementById("info-tekst").textContent = tekst;
    const sekcja = document.getElementById("info");
    if (sekcja.hidden) fokusPrzedInfo = document.activeElement;
    sekcja.hidden = false;
    sekcja.scrollIntoView({ block: "nearest" });
    document.getElementById("info-zamknij").focus({ preventScroll: true });
  }

  // Closes the about text. The focus goes back where it was, or, when that
  // element has gone or cannot take it now, to the current view's button.
  function zamknijInfo() {
    document.getElementById("info").hidden = true;
    const wczesniej = fokusPrzedInfo;
    fokusPrzedInfo = null;
    if (wczesniej && wczesniej.isConnected && wczesniej !== document.body) wczesniej.focus();
    if (document.activeElement === wczesniej) return;
    const widok = document.querySelector("nav [aria-current=page]");
    if (widok) widok.focus();
  }

  // What the program keeps of each field of a window error report; a longer
  // report would be refused whole.
  const GRANICE_RAPORTU = { rodzaj: 40, komunikat: 500, adres: 300, slad: 4000 };

  // The first `ile` characters of `tekst`, never half of a character.
  function utnij(tekst, ile) {
    const t = tekst === undefined || tekst === null ? "" : String(tekst);
    return Array.from(t.slice(0, 2 * ile)).slice(0, ile).join("");
  }

  // Errors inside the page go to the program's log under a sign, which the
  // user sees too; without a sign (the report refused or not sent) the user
  // still learns that something went wrong. Reporting must never start a
  // loop of errors, so nothing here may fail.
  async function zglosBladOkna(rodzaj, komunikat, slad) {
    let znak = "";
    try {
      const raport = { rodzaj, komunikat, adres: location.href, slad };
      for (const [pole, granica] of Object.entries(GRANICE_RAPORTU)) raport[pole] = utnij(raport[pole], granica);
      const odpowiedz = await fetch("/api/blad-okna", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(raport),
      });
      const dane = odpowiedz.ok ? await odpowiedz.json() : null;
      if (dane && typeof dane.error_id === "string") znak = dane.error_id;
    } catch (e) {
      // Shown below without a sign.
    }
    try {
      pokaz("W oknie programu wystąpił błąd. Odśwież okno; jeśli to się powtarza, napisz do nas" +
            (znak ? " i podaj znak błędu: " + znak : "."));
    } catch (e) {
      // nothing more to do
    }
  }

  window.addEventListener("error", (e) => {
    const blad = e.error;
    zglosBladOkna(blad && blad.name ? blad.name : "Error", blad && blad.message ? blad.message : e.message,
                  blad && blad.stack ? blad.stack : (e.filename || "") + ":" + (e.lineno || ""));
  });
  window.addEventListener("unhandledrejection", (e) => {
    const powod = e.reason;
    zglosBladOkna("unhandledrejection", powod && powod.message ? powod.message : String(powod),
                  powod && powod.stack ? powod.stack : "");
  });

  return { most, pokaz, pokazBlad, zadanie, wyslijJson, wyslijPlik, pobierz, info, zamknijInfo };
})();
