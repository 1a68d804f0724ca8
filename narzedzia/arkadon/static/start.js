// The start page: shows the program's version and, once after a database
// repair, what happened to the database.
"use strict";

async function pobierzJson(adres, opcje) {
  const odpowiedz = await fetch(adres, opcje);
  const dane = await odpowiedz.json();
  if (!odpowiedz.ok) throw new Error(dane.detail || "Program nie odpowiedział poprawnie.");
  return dane;
}

async function pokazStan() {
  const stan = document.getElementById("stan");
  try {
    const zdrowie = await pobierzJson("/api/health");
    document.getElementById("wersja").textContent = "wersja " + zdrowie.version;
    stan.textContent = "Połączenie z programem działa.";
  } catch (blad) {
    stan.textContent = "Nie mogę połączyć się z programem. " + blad.message;
  }
}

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
  let raport;
  try {
    raport = await pobierzJson("/api/naprawa-bazy");
  } catch (blad) {
    return;  // No report to show; the page works without it.
  }
  if (!raport || !raport.uszkodzona) return;
  document.getElementById("naprawa-tresc").textContent = opisNaprawy(raport);
  document.getElementById("naprawa-plik").textContent = raport.uszkodzona;
  const sekcja = document.getElementById("naprawa");
  sekcja.hidden = false;
  document.getElementById("naprawa-ok").addEventListener("click", async () => {
    try {
      await pobierzJson("/api/naprawa-bazy/przeczytane", { method: "POST" });
      sekcja.hidden = true;
    } catch (blad) {
      document.getElementById("naprawa-tresc").textContent = blad.message;
    }
  });
}

pokazStan();
pokazNaprawe();
