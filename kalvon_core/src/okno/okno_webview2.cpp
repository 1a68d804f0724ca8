// The native window on Windows: a Win32 window with the WebView2 web view,
// built as a module beside the program, like the GTK one on Linux. The web
// view comes from the WebView2 runtime installed on the computer (for this
// user or for all of them), found through the runtime's own registration and
// started through its own entry point; a computer without it gets browser
// mode.
//
// Everything that touches the window and the web view runs on the thread
// that called kalvon_okno_uruchom (the GUI thread, a COM single-threaded
// apartment). Other threads come in through one door, przez_drzwi(), which
// queues the work, wakes the window and waits.
#include <windows.h>
#include <dwmapi.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "okno_abi.h"
#include "webview2_com.h"

namespace {

// --- Text

std::wstring szeroki(const std::string& tekst) {
  if (tekst.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, tekst.data(), static_cast<int>(tekst.size()), nullptr, 0);
  std::wstring wynik(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, tekst.data(), static_cast<int>(tekst.size()), wynik.data(), n);
  return wynik;
}

std::string utf8(const wchar_t* tekst) {
  if (!tekst || !*tekst) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, tekst, -1, nullptr, 0, nullptr, nullptr);
  std::string wynik(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, tekst, -1, wynik.data(), n, nullptr, nullptr);
  return wynik;
}

// A text the runtime allocated for us, as UTF-8; freed here.
std::string przejmij(LPWSTR tekst) {
  std::string wynik = utf8(tekst);
  CoTaskMemFree(tekst);
  return wynik;
}

// --- Finding the runtime

// The installed (Evergreen) runtime's registration: its version under
// Clients, the folder of that version under ClientState.
const wchar_t* const KLUCZ_WERSJI = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const wchar_t* const KLUCZ_FOLDERU =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring wartosc_rejestru(HKEY korzen, const wchar_t* klucz, const wchar_t* nazwa, REGSAM widok) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(korzen, klucz, 0, KEY_QUERY_VALUE | widok, &h) != ERROR_SUCCESS) return {};
  DWORD typ = 0, rozmiar = 0;
  std::wstring wynik;
  if (RegQueryValueExW(h, nazwa, nullptr, &typ, nullptr, &rozmiar) == ERROR_SUCCESS && typ == REG_SZ &&
      rozmiar >= sizeof(wchar_t)) {
    wynik.resize(rozmiar / sizeof(wchar_t));
    if (RegQueryValueExW(h, nazwa, nullptr, nullptr, reinterpret_cast<BYTE*>(wynik.data()), &rozmiar) != ERROR_SUCCESS)
      wynik.clear();
    while (!wynik.empty() && wynik.back() == L'\0') wynik.pop_back();
  }
  RegCloseKey(h);
  return wynik;
}

// The runtime's DLL: per machine first (registered in the 32-bit view of
// the registry, as the runtime's updater is a 32-bit program), then for this
// user. Empty, with the reason in `powod`, when there is none.
std::wstring biblioteka_srodowiska(std::string& powod) {
  const struct {
    HKEY korzen;
    REGSAM widok;
  } miejsca[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_CURRENT_USER, 0}};
  for (const auto& m : miejsca) {
    const std::wstring wersja = wartosc_rejestru(m.korzen, KLUCZ_WERSJI, L"pv", m.widok);
    // A runtime being removed leaves "0.0.0.0" behind.
    if (wersja.empty() || wersja == L"0.0.0.0") continue;
    const std::wstring folder = wartosc_rejestru(m.korzen, KLUCZ_FOLDERU, L"EBWebView", m.widok);
    if (folder.empty()) continue;
    const std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    if (GetFileAttributesW(dll.c_str()) != INVALID_FILE_ATTRIBUTES) return dll;
    powod = "środowisko WebView2 " + utf8(wersja.c_str()) + " jest zarejestrowane, ale nie ma pliku " + utf8(dll.c_str());
  }
  if (powod.empty()) powod = "na tym komputerze nie ma środowiska WebView2";
  return {};
}

// --- Handlers given to the runtime

// One COM object whose Invoke runs `praca`. A is the first argument's type:
// the result of an operation (HRESULT) or the sender of an event.
template <typename A>
struct Obsluga {
  struct Tabela {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Obsluga*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(Obsluga*);
    ULONG(STDMETHODCALLTYPE* Release)(Obsluga*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(Obsluga*, A, void*);
  };
  const Tabela* t;
  std::atomic<ULONG> licznik{1};
  IID iid;
  std::function<void(A, void*)> praca;

  static HRESULT STDMETHODCALLTYPE query(Obsluga* o, REFIID iid, void** wynik) {
    if (!wynik) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, o->iid)) {
      *wynik = o;
      o->licznik++;
      return S_OK;
    }
    *wynik = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Obsluga* o) { return ++o->licznik; }
  static ULONG STDMETHODCALLTYPE release(Obsluga* o) {
    const ULONG n = --o->licznik;
    if (n == 0) delete o;
    return n;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Obsluga* o, A a, void* b) {
    o->praca(a, b);
    return S_OK;
  }
  static const Tabela* tabela() {
    static const Tabela t{query, add_ref, release, invoke};
    return &t;
  }
};

// A new handler with one reference, which the caller releases once the
// runtime holds its own.
template <typename A>
IUnknown* obsluga(const IID& iid, std::function<void(A, void*)> praca) {
  auto* o = new Obsluga<A>;
  o->t = Obsluga<A>::tabela();
  o->iid = iid;
  o->praca = std::move(praca);
  return reinterpret_cast<IUnknown*>(o);
}

template <typename T>
void zwolnij(T*& obiekt) {
  if (obiekt) obiekt->t->Release(obiekt);
  obiekt = nullptr;
}

// --- The window

constexpr UINT WM_ZADANIA = WM_APP + 1;  // tasks are waiting in the queue
constexpr UINT PIERWSZA_POZYCJA_MENU = 100;
const wchar_t* const KLASA_OKNA = L"KalvonOknoWebView2";

struct Zadanie {
  std::function<void()> praca;
  std::mutex mutex;
  std::condition_variable cv;
  bool koniec = false;
  bool wykonane = false;
};

struct Okno {
  const kalvon_okno_wejscie* wejscie = nullptr;
  DWORD watek_gui = 0;
  HWND hwnd = nullptr;
  HACCEL skroty = nullptr;
  wv2::Srodowisko* srodowisko = nullptr;
  wv2::Kontroler* kontroler = nullptr;
  wv2::Widok* widok = nullptr;
  std::string blad;        // why the web view could not start, if so
  bool przerwane = false;  // the web view's processes ended abnormally

  std::mutex mutex;
  bool zamkniete = false;  // guarded by mutex; once true nothing touches the window for others
  std::deque<std::shared_ptr<Zadanie>> zadania;  // guarded by mutex

  // Page calls waiting for their answer: our id → the page's own number.
  std::map<uint64_t, std::string> oczekujace;
  uint64_t nastepne_id = 1;

  // Where the window is while not maximized, and whether it is; GUI thread only.
  kalvon_okno_miejsce miejsce{};
  bool ma_miejsce = false;

  // The shortcuts of the menu, for keys pressed inside the web view.
  struct Skrot {
    bool ctrl, shift, alt;
    UINT klawisz;
    size_t indeks;
  };
  std::vector<Skrot> skroty_menu;
};

bool zamkniete(Okno* o) {
  std::lock_guard lock(o->mutex);
  return o->zamkniete;
}

void zakoncz_zadanie(Zadanie& z, bool wykonane) {
  std::lock_guard lock(z.mutex);
  z.wykonane = wykonane;
  z.koniec = true;
  z.cv.notify_all();
}

// Runs the queued tasks; once the window is closed, as refusals.
void wykonaj_zadania(Okno* o) {
  for (;;) {
    std::shared_ptr<Zadanie> z;
    bool wykonac;
    {
      std::lock_guard lock(o->mutex);
      if (o->zadania.empty()) return;
      z = o->zadania.front();
      o->zadania.pop_front();
      wykonac = !o->zamkniete;
    }
    if (wykonac) z->praca();
    zakoncz_zadanie(*z, wykonac);
  }
}

// Runs `praca` on the GUI thread; with `czekaj`, waits for it. False when the
// window is gone (then `praca` never runs).
bool przez_drzwi(Okno* o, std::function<void()> praca, bool czekaj = true) {
  if (GetCurrentThreadId() == o->watek_gui) {
    if (zamkniete(o)) return false;
    praca();
    return true;
  }
  auto z = std::make_shared<Zadanie>();
  z->praca = std::move(praca);
  {
    std::lock_guard lock(o->mutex);
    if (o->zamkniete) return false;
    o->zadania.push_back(z);
    // A message to the window, not to the thread: a modal dialog's own loop
    // delivers it too.
    PostMessageW(o->hwnd, WM_ZADANIA, 0, 0);
  }
  if (!czekaj) return true;
  std::unique_lock lock(z->mutex);
  z->cv.wait(lock, [&] { return z->koniec; });
  return z->wykonane;
}

// Runs `praca` on the GUI thread after what it does now (an event handler
// that must not run a modal loop inside the runtime's call).
void pozniej(Okno* o, std::function<void()> praca) {
  auto z = std::make_shared<Zadanie>();
  z->praca = std::move(praca);
  std::lock_guard lock(o->mutex);
  if (o->zamkniete) return;
  o->zadania.push_back(z);
  PostMessageW(o->hwnd, WM_ZADANIA, 0, 0);
}

// --- Origins

bool zaczyna_sie(const std::string& tekst, const std::string& poczatek) {
  return tekst.compare(0, poczatek.size(), poczatek) == 0;
}

bool wlasny_adres(const Okno* o, const std::string& uri) {
  const std::string zrodlo = o->wejscie->zrodlo;
  return uri == zrodlo || zaczyna_sie(uri, zrodlo + "/") || zaczyna_sie(uri, zrodlo + "?");
}

// The path (with its query) of an address of the own server.
std::string sciezka_adresu(const Okno* o, const std::string& uri) {
  std::string reszta = uri.substr(std::strlen(o->wejscie->zrodlo));
  return reszta.empty() || reszta[0] != '/' ? "/" + reszta : reszta;
}

// --- File dialogs

// "Pliki PDF (*.pdf *.PDF)" becomes a filter named so with the patterns in
// the parentheses; an entry without them is a pattern itself.
std::pair<std::wstring, std::wstring> filtr(const std::string& wpis) {
  const auto otwarcie = wpis.rfind('(');
  const auto zamkniecie = wpis.rfind(')');
  std::string wzorce = otwarcie != std::string::npos && zamkniecie != std::string::npos && zamkniecie > otwarcie
                           ? wpis.substr(otwarcie + 1, zamkniecie - otwarcie - 1)
                           : wpis;
  std::string lista;
  size_t od = 0;
  for (char& c : wzorce)
    if (c == ',' || c == ' ') c = ';';
  while (od <= wzorce.size()) {
    const size_t koniec = std::min(wzorce.find(';', od), wzorce.size());
    if (koniec > od) lista += (lista.empty() ? "" : ";") + wzorce.substr(od, koniec - od);
    od = koniec + 1;
  }
  return {szeroki(wpis), szeroki(lista)};
}

std::string sciezka_elementu(IShellItem* element) {
  PWSTR sciezka = nullptr;
  if (FAILED(element->GetDisplayName(SIGDN_FILESYSPATH, &sciezka))) return {};
  return przejmij(sciezka);
}

int dialog_na_gui(Okno* o, const kalvon_okno_dialog* prosba, void (*dodaj)(void*, const char*), void* wynik) {
  const bool zapis = prosba->rodzaj == KALVON_DIALOG_SAVE;
  IFileDialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(zapis ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              zapis ? IID_IFileSaveDialog : IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog))))
    return 0;
  FILEOPENDIALOGOPTIONS opcje = 0;
  dialog->GetOptions(&opcje);
  opcje |= FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR;
  const wchar_t* tytul = L"Zapisz plik";
  if (zapis) {
    opcje |= FOS_OVERWRITEPROMPT;
  } else if (prosba->rodzaj == KALVON_DIALOG_FOLDER) {
    opcje |= FOS_PICKFOLDERS;
    tytul = L"Wybierz folder";
  } else {
    opcje |= FOS_FILEMUSTEXIST;
    if (prosba->wiele) opcje |= FOS_ALLOWMULTISELECT;
    tytul = prosba->wiele ? L"Wybierz pliki" : L"Wybierz plik";
  }
  dialog->SetOptions(opcje);
  dialog->SetTitle(tytul);

  std::vector<std::pair<std::wstring, std::wstring>> filtry;
  if (prosba->rodzaj == KALVON_DIALOG_OPEN)
    for (size_t i = 0; i < prosba->liczba_filtrow; ++i) filtry.push_back(filtr(prosba->filtry[i]));
  std::vector<COMDLG_FILTERSPEC> specyfikacje;
  for (const auto& [nazwa, wzorce] : filtry) specyfikacje.push_back({nazwa.c_str(), wzorce.c_str()});
  if (!specyfikacje.empty()) dialog->SetFileTypes(static_cast<UINT>(specyfikacje.size()), specyfikacje.data());

  // The folder asked for, or the user's Downloads.
  IShellItem* folder = nullptr;
  if (prosba->folder && *prosba->folder)
    SHCreateItemFromParsingName(szeroki(prosba->folder).c_str(), nullptr, IID_IShellItem,
                                reinterpret_cast<void**>(&folder));
  if (!folder)
    SHGetKnownFolderItem(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, IID_IShellItem, reinterpret_cast<void**>(&folder));
  if (folder) {
    dialog->SetFolder(folder);
    folder->Release();
  }
  if (zapis && prosba->nazwa && *prosba->nazwa) dialog->SetFileName(szeroki(prosba->nazwa).c_str());

  int wybrano = 0;
  if (SUCCEEDED(dialog->Show(o->hwnd))) {
    if (prosba->rodzaj == KALVON_DIALOG_OPEN && prosba->wiele) {
      IShellItemArray* elementy = nullptr;
      if (SUCCEEDED(static_cast<IFileOpenDialog*>(dialog)->GetResults(&elementy))) {
        DWORD ile = 0;
        elementy->GetCount(&ile);
        for (DWORD i = 0; i < ile; ++i) {
          IShellItem* element = nullptr;
          if (FAILED(elementy->GetItemAt(i, &element))) continue;
          const std::string sciezka = sciezka_elementu(element);
          element->Release();
          if (sciezka.empty()) continue;
          dodaj(wynik, sciezka.c_str());
          wybrano = 1;
        }
        elementy->Release();
      }
    } else {
      IShellItem* element = nullptr;
      if (SUCCEEDED(dialog->GetResult(&element))) {
        const std::string sciezka = sciezka_elementu(element);
        element->Release();
        if (!sciezka.empty()) {
          dodaj(wynik, sciezka.c_str());
          wybrano = 1;
        }
      }
    }
  }
  dialog->Release();
  return wybrano;
}

// --- Operations offered to the launcher

int op_pokaz(void* okno, int krok) {
  auto* o = static_cast<Okno*>(okno);
  const bool ok = przez_drzwi(o, [o, krok] {
    constexpr UINT BEZ_ZMIANY = SWP_NOMOVE | SWP_NOSIZE;
    switch (krok) {
      case KALVON_KROK_PRZYWROC:
        if (IsIconic(o->hwnd)) ShowWindow(o->hwnd, SW_RESTORE);
        break;
      case KALVON_KROK_POKAZ:
        ShowWindow(o->hwnd, SW_SHOW);
        SetForegroundWindow(o->hwnd);
        break;
      case KALVON_KROK_NA_WIERZCHU: SetWindowPos(o->hwnd, HWND_TOPMOST, 0, 0, 0, 0, BEZ_ZMIANY); break;
      default: SetWindowPos(o->hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, BEZ_ZMIANY | SWP_NOACTIVATE); break;
    }
  });
  return ok ? 0 : -1;
}

int op_dialog(void* okno, const kalvon_okno_dialog* prosba, void (*dodaj)(void*, const char*), void* wynik) {
  auto* o = static_cast<Okno*>(okno);
  int wybrano = 0;
  if (!przez_drzwi(o, [&] { wybrano = dialog_na_gui(o, prosba, dodaj, wynik); })) return -1;
  return wybrano;
}

int op_odpowiedz(void* okno, uint64_t id, const char* odpowiedz) {
  auto* o = static_cast<Okno*>(okno);
  const bool ok = przez_drzwi(
      o,
      [o, id, tekst = std::string(odpowiedz)] {
        const auto it = o->oczekujace.find(id);
        if (it == o->oczekujace.end()) return;
        // The page's number, a colon and the answer's JSON text, which the
        // page-side script parses.
        if (o->widok) o->widok->t->PostWebMessageAsString(o->widok, szeroki(it->second + ":" + tekst).c_str());
        o->oczekujace.erase(it);
      },
      /*czekaj=*/false);
  return ok ? 0 : -1;
}

int op_zamknij(void* okno) {
  auto* o = static_cast<Okno*>(okno);
  const bool ok = przez_drzwi(o, [o] { DestroyWindow(o->hwnd); }, false);
  return ok ? 0 : -1;
}

int op_wykonaj_skrypt(void* okno, const char* skrypt) {
  auto* o = static_cast<Okno*>(okno);
  const bool ok = przez_drzwi(o, [o, tekst = std::string(skrypt)] {
    if (o->widok) o->widok->t->ExecuteScript(o->widok, szeroki(tekst).c_str(), nullptr);
  });
  return ok ? 0 : -1;
}

// --- Events of the web view

// A page calls the bridge with "{its number}:{the call's JSON text}". Only
// pages of the tool's own address are answered.
void na_wiadomosc(Okno* o, wv2::ArgWiadomosci* arg) {
  LPWSTR zrodlo = nullptr, tekst = nullptr;
  if (FAILED(arg->t->get_Source(arg, &zrodlo))) return;
  const std::string adres = przejmij(zrodlo);
  if (!wlasny_adres(o, adres) || FAILED(arg->t->TryGetWebMessageAsString(arg, &tekst))) return;
  const std::string wiadomosc = przejmij(tekst);
  const size_t dwukropek = wiadomosc.find(':');
  if (dwukropek == 0 || dwukropek == std::string::npos || dwukropek > 15 ||
      wiadomosc.find_first_not_of("0123456789") != dwukropek)
    return;
  const uint64_t id = o->nastepne_id++;
  o->oczekujace[id] = wiadomosc.substr(0, dwukropek);
  o->wejscie->wywolanie(o->wejscie->host, id, wiadomosc.c_str() + dwukropek + 1);
}

// Away from the tool's address: what the user asked for opens in the
// browser; nothing else loads.
void na_nawigacje(Okno* o, wv2::ArgNawigacji* arg) {
  LPWSTR uri = nullptr;
  if (FAILED(arg->t->get_Uri(arg, &uri))) return;
  const std::string adres = przejmij(uri);
  if (wlasny_adres(o, adres) || zaczyna_sie(adres, "about:") || zaczyna_sie(adres, "blob:") ||
      zaczyna_sie(adres, "data:"))
    return;
  arg->t->put_Cancel(arg, TRUE);
  BOOL uzytkownik = FALSE;
  if (SUCCEEDED(arg->t->get_IsUserInitiated(arg, &uzytkownik)) && uzytkownik)
    o->wejscie->przegladarka(o->wejscie->host, adres.c_str());
}

void na_nowe_okno(Okno* o, wv2::ArgNowegoOkna* arg) {
  // Handled without a new web view: none opens.
  arg->t->put_Handled(arg, TRUE);
  LPWSTR uri = nullptr;
  if (SUCCEEDED(arg->t->get_Uri(arg, &uri))) o->wejscie->przegladarka(o->wejscie->host, przejmij(uri).c_str());
}

// The runtime's browser or page process ended: the window has nothing left
// to show, and the launcher counts it as a window that failed.
void na_awarie(Okno* o, wv2::ArgAwarii* arg) {
  int rodzaj = -1;
  if (FAILED(arg->t->get_ProcessFailedKind(arg, &rodzaj))) return;
  if (rodzaj != wv2::PROCES_PRZEGLADARKI_ZAKONCZONY && rodzaj != wv2::PROCES_STRONY_ZAKONCZONY) return;
  o->przerwane = true;
  o->blad = rodzaj == wv2::PROCES_PRZEGLADARKI_ZAKONCZONY ? "proces przeglądarki WebView2 przerwał pracę"
                                                          : "proces strony WebView2 przerwał pracę";
  DestroyWindow(o->hwnd);
}

// A download of the own server goes through the bridge's save dialog and
// streaming; anything else (a file made by the page itself) gets the same
// save dialog here, once the runtime's call has returned, and is written by
// the runtime.
void na_pobieranie(Okno* o, wv2::ArgPobierania* arg) {
  wv2::Pobieranie* pobieranie = nullptr;
  LPWSTR uri = nullptr;
  if (FAILED(arg->t->get_DownloadOperation(arg, &pobieranie)) || !pobieranie) return;
  const HRESULT ok = pobieranie->t->get_Uri(pobieranie, &uri);
  zwolnij(pobieranie);
  if (FAILED(ok)) return;
  const std::string adres = przejmij(uri);
  if (wlasny_adres(o, adres)) {
    arg->t->put_Cancel(arg, TRUE);
    o->wejscie->pobieranie(o->wejscie->host, sciezka_adresu(o, adres).c_str());
    return;
  }
  arg->t->put_Handled(arg, TRUE);  // no download bar of the runtime's own
  LPWSTR proponowana = nullptr;
  std::string nazwa = SUCCEEDED(arg->t->get_ResultFilePath(arg, &proponowana)) ? przejmij(proponowana) : "";
  if (const size_t ukosnik = nazwa.find_last_of("\\/"); ukosnik != std::string::npos) nazwa.erase(0, ukosnik + 1);
  wv2::Odroczenie* odroczenie = nullptr;
  if (FAILED(arg->t->GetDeferral(arg, &odroczenie)) || !odroczenie) {
    arg->t->put_Cancel(arg, TRUE);
    return;
  }
  arg->t->AddRef(arg);
  pozniej(o, [o, arg, odroczenie, nazwa]() mutable {
    kalvon_okno_dialog prosba{KALVON_DIALOG_SAVE, nazwa.c_str(), o->wejscie->pobrane, nullptr, 0, 0};
    std::string cel;
    dialog_na_gui(o, &prosba, [](void* w, const char* s) { *static_cast<std::string*>(w) = s; }, &cel);
    if (cel.empty()) arg->t->put_Cancel(arg, TRUE);
    else arg->t->put_ResultFilePath(arg, szeroki(cel).c_str());
    odroczenie->t->Complete(odroczenie);
    zwolnij(odroczenie);
    zwolnij(arg);
  });
}

// Keys pressed inside the web view reach the runtime, not our loop: the
// menu's shortcuts are taken from it here.
void na_klawisz(Okno* o, wv2::ArgKlawisza* arg) {
  int rodzaj = -1;
  UINT klawisz = 0;
  if (FAILED(arg->t->get_KeyEventKind(arg, &rodzaj)) || FAILED(arg->t->get_VirtualKey(arg, &klawisz))) return;
  if (rodzaj != wv2::KLAWISZ_WCISNIETY && rodzaj != wv2::KLAWISZ_SYSTEMOWY_WCISNIETY) return;
  const bool ctrl = GetKeyState(VK_CONTROL) < 0, shift = GetKeyState(VK_SHIFT) < 0, alt = GetKeyState(VK_MENU) < 0;
  for (const auto& s : o->skroty_menu) {
    if (s.klawisz != klawisz || s.ctrl != ctrl || s.shift != shift || s.alt != alt) continue;
    arg->t->put_Handled(arg, TRUE);
    PostMessageW(o->hwnd, WM_COMMAND, MAKEWPARAM(PIERWSZA_POZYCJA_MENU + s.indeks, 1), 0);
    return;
  }
}

RECT obszar_widoku(Okno* o) {
  RECT r{};
  GetClientRect(o->hwnd, &r);
  return r;
}

void na_kontroler(Okno* o, HRESULT wynik, wv2::Kontroler* kontroler) {
  if (zamkniete(o)) return;
  if (FAILED(wynik) || !kontroler) {
    char tekst[128];
    std::snprintf(tekst, sizeof tekst, "WebView2 nie utworzył widoku strony (błąd 0x%08lX)",
                  static_cast<unsigned long>(wynik));
    o->blad = tekst;
    DestroyWindow(o->hwnd);
    return;
  }
  kontroler->t->AddRef(kontroler);
  o->kontroler = kontroler;
  if (FAILED(kontroler->t->get_CoreWebView2(kontroler, &o->widok)) || !o->widok) {
    o->blad = "WebView2 nie dał widoku strony";
    DestroyWindow(o->hwnd);
    return;
  }
  wv2::Widok* w = o->widok;
  wv2::Ustawienia* ustawienia = nullptr;
  if (SUCCEEDED(w->t->get_Settings(w, &ustawienia)) && ustawienia) {
    ustawienia->t->put_IsWebMessageEnabled(ustawienia, TRUE);
    ustawienia->t->put_AreHostObjectsAllowed(ustawienia, FALSE);
#if KALVON_PACKAGED
    ustawienia->t->put_AreDevToolsEnabled(ustawienia, FALSE);
    ustawienia->t->put_AreDefaultContextMenusEnabled(ustawienia, FALSE);
#endif
    zwolnij(ustawienia);
  }

  wv2::Token token{};
  const auto dodaj = [&](auto dodawanie, auto* obiekt, const IID& iid, void (*praca)(Okno*, void*)) {
    IUnknown* h = obsluga<void*>(iid, [o, praca](void*, void* arg) { praca(o, arg); });
    dodawanie(obiekt, h, &token);
    h->Release();
  };
  dodaj(w->t->add_WebMessageReceived, w, wv2::IID_NA_WIADOMOSC,
        [](Okno* ok, void* a) { na_wiadomosc(ok, static_cast<wv2::ArgWiadomosci*>(a)); });
  dodaj(w->t->add_NavigationStarting, w, wv2::IID_NA_NAWIGACJE,
        [](Okno* ok, void* a) { na_nawigacje(ok, static_cast<wv2::ArgNawigacji*>(a)); });
  dodaj(w->t->add_NewWindowRequested, w, wv2::IID_NA_NOWE_OKNO,
        [](Okno* ok, void* a) { na_nowe_okno(ok, static_cast<wv2::ArgNowegoOkna*>(a)); });
  dodaj(w->t->add_ProcessFailed, w, wv2::IID_NA_AWARIE,
        [](Okno* ok, void* a) { na_awarie(ok, static_cast<wv2::ArgAwarii*>(a)); });
  // Downloads are reported by the runtime's later interface; an older
  // runtime without it leaves them to its own download bar.
  wv2::Widok4* w4 = nullptr;
  if (SUCCEEDED(w->t->QueryInterface(w, wv2::IID_WIDOK4, reinterpret_cast<void**>(&w4))) && w4) {
    dodaj(w4->t->add_DownloadStarting, w4, wv2::IID_NA_POBIERANIE,
          [](Okno* ok, void* a) { na_pobieranie(ok, static_cast<wv2::ArgPobierania*>(a)); });
    w4->t->widok.Release(reinterpret_cast<wv2::Widok*>(w4));
  }
  dodaj(kontroler->t->add_AcceleratorKeyPressed, kontroler, wv2::IID_NA_KLAWISZ,
        [](Okno* ok, void* a) { na_klawisz(ok, static_cast<wv2::ArgKlawisza*>(a)); });

  // The page-side script guards itself: it does nothing outside the top
  // frame of the tool's own address, where the runtime injects it too.
  w->t->AddScriptToExecuteOnDocumentCreated(w, szeroki(o->wejscie->skrypt_strony).c_str(), nullptr);
  kontroler->t->put_Bounds(kontroler, obszar_widoku(o));
  kontroler->t->put_IsVisible(kontroler, TRUE);
  w->t->Navigate(w, szeroki(o->wejscie->adres).c_str());
  if (GetForegroundWindow() == o->hwnd) kontroler->t->MoveFocus(kontroler, wv2::FOKUS_PROGRAMOWY);
}

// --- The window's place and look

// Whether a window at `m` would show enough of itself on one of the screens
// to be grabbed and moved.
bool na_ekranie(const kalvon_okno_miejsce& m) {
  struct Szukanie {
    RECT okno;
    bool widac = false;
  } s{{m.x, m.y, m.x + m.szerokosc, m.y + m.wysokosc}};
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM dane) -> BOOL {
        auto* s = reinterpret_cast<Szukanie*>(dane);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        RECT wspolne;
        if (GetMonitorInfoW(monitor, &info) && IntersectRect(&wspolne, &info.rcWork, &s->okno) &&
            wspolne.right - wspolne.left >= 100 && wspolne.bottom - wspolne.top >= 50)
          s->widac = true;
        return !s->widac;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.widac;
}

void zapamietaj_miejsce(Okno* o) {
  if (IsIconic(o->hwnd) || IsZoomed(o->hwnd)) return;
  RECT ramka{}, tresc{};
  GetWindowRect(o->hwnd, &ramka);
  GetClientRect(o->hwnd, &tresc);
  o->miejsce.x = ramka.left;
  o->miejsce.y = ramka.top;
  o->miejsce.szerokosc = tresc.right;
  o->miejsce.wysokosc = tresc.bottom;
  o->ma_miejsce = true;
}

// The title bar follows Windows' choice for apps: dark when they are.
void ustaw_motyw(HWND hwnd) {
  DWORD jasny = 1, rozmiar = sizeof jasny;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &jasny, &rozmiar) != ERROR_SUCCESS)
    jasny = 1;
  const BOOL ciemny = jasny == 0;
  constexpr DWORD CIEMNA_BELKA = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE
  DwmSetWindowAttribute(hwnd, CIEMNA_BELKA, &ciemny, sizeof ciemny);
}

// The window's outer size for a content of szerokosc × wysokosc logical
// pixels at the window's scale.
SIZE rozmiar_ramki(HWND hwnd, int szerokosc, int wysokosc, bool w_pikselach_ekranu) {
  const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : GetDpiForSystem();
  RECT r{0, 0, w_pikselach_ekranu ? szerokosc : MulDiv(szerokosc, dpi, 96),
         w_pikselach_ekranu ? wysokosc : MulDiv(wysokosc, dpi, 96)};
  AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, TRUE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

LRESULT CALLBACK procedura_okna(HWND hwnd, UINT komunikat, WPARAM w, LPARAM l) {
  auto* o = reinterpret_cast<Okno*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!o) return DefWindowProcW(hwnd, komunikat, w, l);
  switch (komunikat) {
    case WM_ZADANIA: wykonaj_zadania(o); return 0;
    case WM_COMMAND: {
      const UINT id = LOWORD(w);
      if (id >= PIERWSZA_POZYCJA_MENU && id < PIERWSZA_POZYCJA_MENU + o->wejscie->menu_dlugosc)
        o->wejscie->menu_akcja(o->wejscie->host, id - PIERWSZA_POZYCJA_MENU);
      return 0;
    }
    case WM_SIZE:
      if (o->kontroler) o->kontroler->t->put_Bounds(o->kontroler, obszar_widoku(o));
      zapamietaj_miejsce(o);
      o->miejsce.zmaksymalizowane = w == SIZE_MAXIMIZED ? 1 : w == SIZE_RESTORED ? 0 : o->miejsce.zmaksymalizowane;
      return 0;
    case WM_MOVE:
      if (o->kontroler) o->kontroler->t->NotifyParentWindowPositionChanged(o->kontroler);
      zapamietaj_miejsce(o);
      return 0;
    case WM_SETFOCUS:
      if (o->kontroler) o->kontroler->t->MoveFocus(o->kontroler, wv2::FOKUS_PROGRAMOWY);
      return 0;
    case WM_GETMINMAXINFO: {
      const SIZE min = rozmiar_ramki(hwnd, o->wejscie->min_szerokosc, o->wejscie->min_wysokosc, false);
      reinterpret_cast<MINMAXINFO*>(l)->ptMinTrackSize = {min.cx, min.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(l);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETTINGCHANGE:
      if (l && std::wcscmp(reinterpret_cast<const wchar_t*>(l), L"ImmersiveColorSet") == 0) ustaw_motyw(hwnd);
      break;
    // Logging off closes the window as its close button does; only a
    // process that ends without coming back here counts as a failed window.
    case WM_ENDSESSION:
      if (w) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (o->ma_miejsce && o->wejscie->zamykane) o->wejscie->zamykane(o->wejscie->host, &o->miejsce);
      {
        std::lock_guard lock(o->mutex);
        o->zamkniete = true;
      }
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, komunikat, w, l);
}

// "Ctrl+Shift+O" as an accelerator; false for a shortcut it does not know.
bool skrot(const std::string& tekst, ACCEL& akcelerator, Okno::Skrot& s) {
  akcelerator.fVirt = FVIRTKEY;
  s = {};
  size_t od = 0;
  for (size_t plus; (plus = tekst.find('+', od)) != std::string::npos; od = plus + 1) {
    const std::string czesc = tekst.substr(od, plus - od);
    if (czesc == "Ctrl") akcelerator.fVirt |= FCONTROL, s.ctrl = true;
    else if (czesc == "Shift") akcelerator.fVirt |= FSHIFT, s.shift = true;
    else if (czesc == "Alt") akcelerator.fVirt |= FALT, s.alt = true;
    else return false;
  }
  const std::string klawisz = tekst.substr(od);
  if (klawisz.size() != 1 || !std::isalnum(static_cast<unsigned char>(klawisz[0]))) return false;
  akcelerator.key = static_cast<WORD>(std::toupper(static_cast<unsigned char>(klawisz[0])));
  s.klawisz = akcelerator.key;
  return true;
}

HMENU utworz_menu(Okno* o) {
  const kalvon_okno_wejscie* w = o->wejscie;
  HMENU pasek = CreateMenu();
  HMENU menu = CreatePopupMenu();
  std::vector<ACCEL> akceleratory;
  for (size_t i = 0; i < w->menu_dlugosc; ++i) {
    if (!w->menu[i]) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    std::string etykieta = w->menu[i];
    ACCEL a{};
    Okno::Skrot s{};
    if (w->menu_skroty && w->menu_skroty[i] && skrot(w->menu_skroty[i], a, s)) {
      a.cmd = static_cast<WORD>(PIERWSZA_POZYCJA_MENU + i);
      akceleratory.push_back(a);
      s.indeks = i;
      o->skroty_menu.push_back(s);
      etykieta += std::string("\t") + w->menu_skroty[i];
    }
    AppendMenuW(menu, MF_STRING, PIERWSZA_POZYCJA_MENU + i, szeroki(etykieta).c_str());
  }
  AppendMenuW(pasek, MF_POPUP, reinterpret_cast<UINT_PTR>(menu), szeroki(w->menu_tytul).c_str());
  if (!akceleratory.empty())
    o->skroty = CreateAcceleratorTableW(akceleratory.data(), static_cast<int>(akceleratory.size()));
  return pasek;
}

// Creates the environment and waits for the runtime to report it (it does
// so through this thread's message loop). Null, with the reason, when the
// runtime does not give one.
wv2::Srodowisko* utworz_srodowisko(const std::wstring& dll, const kalvon_okno_wejscie* w, std::string& powod) {
  const HMODULE modul = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const auto utworz = modul ? reinterpret_cast<wv2::UtworzSrodowisko>(
                                  reinterpret_cast<void*>(GetProcAddress(modul, wv2::WEJSCIE_SRODOWISKA)))
                            : nullptr;
  if (!utworz) {
    powod = "nie można załadować środowiska WebView2 z pliku " + utf8(dll.c_str());
    return nullptr;
  }
  struct Wynik {
    bool gotowe = false;
    HRESULT blad = S_OK;
    wv2::Srodowisko* srodowisko = nullptr;
  };
  auto wynik = std::make_shared<Wynik>();
  IUnknown* h = obsluga<HRESULT>(wv2::IID_ZROBIONE_SRODOWISKO, [wynik](HRESULT blad, void* s) {
    wynik->gotowe = true;
    wynik->blad = blad;
    wynik->srodowisko = static_cast<wv2::Srodowisko*>(s);
    if (wynik->srodowisko) wynik->srodowisko->t->AddRef(wynik->srodowisko);
  });
  HRESULT blad = utworz(true, wv2::SRODOWISKO_ZAINSTALOWANE, szeroki(w->magazyn).c_str(), nullptr, h);
  h->Release();
  // The runtime answers within seconds; one that never does is no runtime.
  const ULONGLONG koniec = GetTickCount64() + 60000;
  while (SUCCEEDED(blad) && !wynik->gotowe && GetTickCount64() < koniec) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  if (SUCCEEDED(blad) && !wynik->gotowe) {
    powod = "środowisko WebView2 nie odpowiedziało w ciągu minuty";
    return nullptr;
  }
  if (SUCCEEDED(blad)) blad = wynik->blad;
  if (FAILED(blad) || !wynik->srodowisko) {
    char tekst[160];
    std::snprintf(tekst, sizeof tekst, "środowisko WebView2 nie uruchomiło się (błąd 0x%08lX)",
                  static_cast<unsigned long>(blad));
    powod = tekst;
    zwolnij(wynik->srodowisko);
    return nullptr;
  }
  return wynik->srodowisko;
}

void kopiuj(const std::string& tekst, char* cel, size_t rozmiar) {
  if (!cel || rozmiar == 0) return;
  const size_t n = std::min(tekst.size(), rozmiar - 1);
  std::memcpy(cel, tekst.data(), n);
  cel[n] = '\0';
}

}  // namespace

extern "C" __declspec(dllexport) int kalvon_okno_uruchom(const kalvon_okno_wejscie* w, char* blad, size_t rozmiar) {
  if (!w || w->wersja_abi != KALVON_OKNO_WERSJA_ABI) return KALVON_OKNO_NIEDOSTEPNE;
  std::string powod;
  const std::wstring dll = biblioteka_srodowiska(powod);
  if (dll.empty()) {
    kopiuj(powod, blad, rozmiar);
    return KALVON_OKNO_NIEDOSTEPNE;
  }
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) {
    kopiuj("COM nie działa w wątku okna", blad, rozmiar);
    return KALVON_OKNO_NIEDOSTEPNE;
  }
  CreateDirectoryW(szeroki(w->magazyn).c_str(), nullptr);
  wv2::Srodowisko* srodowisko = utworz_srodowisko(dll, w, powod);
  if (!srodowisko) {
    CoUninitialize();
    kopiuj(powod, blad, rozmiar);
    return KALVON_OKNO_NIEDOSTEPNE;
  }

  Okno o;
  o.wejscie = w;
  o.watek_gui = GetCurrentThreadId();
  o.srodowisko = srodowisko;

  const HINSTANCE program = GetModuleHandleW(nullptr);
  WNDCLASSEXW klasa{};
  klasa.cbSize = sizeof klasa;
  klasa.lpfnWndProc = procedura_okna;
  klasa.hInstance = program;
  klasa.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow;
  klasa.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  klasa.lpszClassName = KLASA_OKNA;
  // The program's own icon (its first resource), at every size it carries.
  klasa.hIcon = LoadIconW(program, MAKEINTRESOURCEW(1));
  klasa.hIconSm = static_cast<HICON>(LoadImageW(program, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), 0));
  RegisterClassExW(&klasa);

  const bool miejsce = w->miejsce && na_ekranie(*w->miejsce);
  SIZE ramka = miejsce ? rozmiar_ramki(nullptr, w->miejsce->szerokosc, w->miejsce->wysokosc, true)
                       : rozmiar_ramki(nullptr, w->szerokosc, w->wysokosc, false);
  if (!miejsce) {
    // Windows does not fit a new window to the screen: on a small one the
    // default size would hang over its edges.
    MONITORINFO ekran{};
    ekran.cbSize = sizeof ekran;
    if (GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &ekran)) {
      ramka.cx = std::min<LONG>(ramka.cx, ekran.rcWork.right - ekran.rcWork.left);
      ramka.cy = std::min<LONG>(ramka.cy, ekran.rcWork.bottom - ekran.rcWork.top);
    }
  }
  HMENU menu = utworz_menu(&o);
  o.hwnd = CreateWindowExW(0, KLASA_OKNA, szeroki(w->tytul).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           miejsce ? w->miejsce->x : CW_USEDEFAULT, miejsce ? w->miejsce->y : CW_USEDEFAULT, ramka.cx,
                           ramka.cy, nullptr, menu, program, nullptr);
  if (!o.hwnd) {
    zwolnij(o.srodowisko);
    if (o.skroty) DestroyAcceleratorTable(o.skroty);
    DestroyMenu(menu);
    CoUninitialize();
    kopiuj("nie można utworzyć okna", blad, rozmiar);
    return KALVON_OKNO_BLAD;
  }
  SetWindowLongPtrW(o.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&o));
  ustaw_motyw(o.hwnd);
  ShowWindow(o.hwnd, miejsce && w->miejsce->zmaksymalizowane ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  UpdateWindow(o.hwnd);
  zapamietaj_miejsce(&o);

  IUnknown* h = obsluga<HRESULT>(wv2::IID_ZROBIONY_KONTROLER, [&o](HRESULT wynik, void* k) {
    na_kontroler(&o, wynik, static_cast<wv2::Kontroler*>(k));
  });
  const HRESULT kontroler = srodowisko->t->CreateCoreWebView2Controller(srodowisko, o.hwnd, h);
  h->Release();
  if (FAILED(kontroler)) {
    char tekst[128];
    std::snprintf(tekst, sizeof tekst, "WebView2 nie utworzył widoku strony (błąd 0x%08lX)",
                  static_cast<unsigned long>(kontroler));
    o.blad = tekst;
    DestroyWindow(o.hwnd);
  }

  const kalvon_okno_operacje operacje{&o, op_pokaz, op_dialog, op_odpowiedz, op_wykonaj_skrypt, op_zamknij};
  if (!zamkniete(&o)) {
    w->gotowe(w->host, &operacje);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      if (o.skroty && TranslateAcceleratorW(o.hwnd, o.skroty, &m)) continue;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  // The window is gone: every task still queued runs as a refusal, and
  // calls of the page that were never answered are dropped.
  wykonaj_zadania(&o);
  if (o.kontroler) o.kontroler->t->Close(o.kontroler);
  zwolnij(o.widok);
  zwolnij(o.kontroler);
  zwolnij(o.srodowisko);
  w->koniec(w->host);
  wykonaj_zadania(&o);
  if (o.skroty) DestroyAcceleratorTable(o.skroty);
  UnregisterClassW(KLASA_OKNA, program);
  CoUninitialize();
  if (o.przerwane) {
    kopiuj(o.blad, blad, rozmiar);
    return KALVON_OKNO_PRZERWANE;
  }
  if (!o.blad.empty()) {
    kopiuj(o.blad, blad, rozmiar);
    return KALVON_OKNO_BLAD;
  }
  return KALVON_OKNO_ZAMKNIETE;
}
