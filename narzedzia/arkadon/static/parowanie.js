// The pairing page that a device of the network gets until it is paired:
// the code and a name go to the program, which answers with the device's
// cookie; then the program's own start page opens.
"use strict";

const formularz = document.getElementById("parowanie");

function pokazBlad(tekst) {
  // No role of its own: the message area is the one live region.
  const ramka = document.createElement("div");
  ramka.className = "komunikat blad";
  const tresc = document.createElement("p");
  tresc.textContent = tekst;
  ramka.append(tresc);
  document.getElementById("komunikaty").replaceChildren(ramka);
}

formularz.addEventListener("submit", async (e) => {
  e.preventDefault();
  const przycisk = formularz.querySelector("button");
  przycisk.disabled = true;
  try {
    let odpowiedz;
    try {
      odpowiedz = await fetch("/api/parowanie", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ kod: formularz.kod.value, nazwa: formularz.nazwa.value }),
      });
    } catch (blad) {
      pokazBlad("Program nie odpowiada. Sprawdź połączenie z siecią i spróbuj jeszcze raz.");
      return;
    }
    if (odpowiedz.ok) {
      location.replace("/");
      return;
    }
    let dane = null;
    try {
      dane = await odpowiedz.json();
    } catch (blad) {
      dane = null;
    }
    pokazBlad(dane && typeof dane.detail === "string" ? dane.detail
      : "Parowanie się nie udało (kod " + odpowiedz.status + "). Spróbuj jeszcze raz.");
    formularz.kod.focus();
  } finally {
    przycisk.disabled = false;
  }
});
