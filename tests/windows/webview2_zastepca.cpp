// A stand-in for the WebView2 runtime's DLL, for the window tests under Wine
// only (never installed, never shipped): the tests register it where the
// runtime is registered, and the window module loads it as it would load
// the runtime.
//
// It implements what the module calls and writes each call, one line of
// tab-separated fields, to wywolania.txt beside itself (the injected script
// whole to skrypt.js). The test drives it through polecenia.txt beside it,
// one command a line, read by a thread of its own and carried out on the
// window's thread, as the runtime raises its events:
//   wiadomosc <source> <text>   a message from the page
//   nawigacja <address> <0|1>   a navigation, 1 when the user started it
//   nowe_okno <address>         a page asks for a new window
//   pobieranie <address> <path> a download, to the path the runtime proposes
//   awaria <kind>               a process of the runtime ended
// A file "odmowa" beside it makes the environment fail to start.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "okno/webview2_com.h"

namespace {

// Finds the module that holds this function's own code, which is this DLL and not the program that
// loaded it, so the files it reads and writes sit beside the DLL. With UNCHANGED_REFCOUNT no
// FreeLibrary is owed. The result is cut at the last backslash: C:\t\x.dll gives C:\t.
std::wstring folder() {
  HMODULE ja = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&folder), &ja);
  wchar_t sciezka[MAX_PATH];
  GetModuleFileNameW(ja, sciezka, MAX_PATH);
  std::wstring s = sciezka;
  return s.substr(0, s.rfind(L'\\'));
}

// A null pointer becomes the text "(null)" so a logged call still shows its field. The first
// call's count includes the terminator, hence n - 1; an empty input gives n == 1 and skips the
// second call.
std::string utf8(const wchar_t* tekst) {
  if (!tekst) return "(null)";
  const int n = WideCharToMultiByte(CP_UTF8, 0, tekst, -1, nullptr, 0, nullptr, nullptr);
  std::string wynik(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, tekst, -1, wynik.data(), n, nullptr, nullptr);
  return wynik;
}

// The length is passed explicitly, so the count has no terminator to strip. Empty text returns
// early because a zero-length conversion reports failure rather than zero characters.
std::wstring szeroki(const std::string& tekst) {
  if (tekst.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, tekst.data(), static_cast<int>(tekst.size()), nullptr, 0);
  std::wstring wynik(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, tekst.data(), static_cast<int>(tekst.size()), wynik.data(), n);
  return wynik;
}

// Strings handed out through COM getters are allocated with CoTaskMemAlloc, the allocator their
// receiver frees them with. The terminator is copied too, hence size + 1.
LPWSTR kopia(const std::string& tekst) {
  const std::wstring w = szeroki(tekst);
  auto* wynik = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  std::memcpy(wynik, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return wynik;
}

// Serialises every write to the two files, whichever thread makes the call, so lines never
// interleave.
std::mutex mutex_zapisu;

// The file is opened and closed on each write, so each line is on disk when the test reads it
// between commands.
void zapisz_plik(const std::wstring& nazwa, const std::string& tresc, const wchar_t* tryb) {
  std::lock_guard lock(mutex_zapisu);
  if (FILE* f = _wfopen((folder() + L"\\" + nazwa).c_str(), tryb)) {
    std::fwrite(tresc.data(), 1, tresc.size(), f);
    std::fclose(f);
  }
}

// Appends one line per call; fields within it are tab-separated, and the test reads them in order.
void zapisz(const std::string& linia) { zapisz_plik(L"wywolania.txt", linia + "\n", L"ab"); }

// --- Work on the window's thread

HWND okno_zastepcy = nullptr;
// A private message number for work posted to the window; WM_APP and above are free for the
// application's own use.
constexpr UINT WM_PRACA = WM_APP + 7;

// The LPARAM carries a heap std::function posted by pozniej. This procedure owns it: it runs it
// once, then deletes it.
LRESULT CALLBACK procedura(HWND hwnd, UINT komunikat, WPARAM w, LPARAM l) {
  if (komunikat == WM_PRACA) {
    auto* praca = reinterpret_cast<std::function<void()>*>(l);
    (*praca)();
    delete praca;
    return 0;
  }
  return DefWindowProcW(hwnd, komunikat, w, l);
}

// Runs the work later on the thread that created okno_zastepcy, once that thread pumps messages,
// as the runtime raises its events. Ownership of the heap copy passes to procedura.
void pozniej(std::function<void()> praca) {
  PostMessageW(okno_zastepcy, WM_PRACA, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(praca))));
}

// --- Objects

HRESULT STDMETHODCALLTYPE nieobsluzone() {
  // Logs the call so the test sees any method the module used that this DLL leaves unset.
  zapisz("nieobsłużone");
  return E_NOTIMPL;
}

// A table whose every entry records an unexpected call until set.
template <typename Tabela>
Tabela wypelniona() {
  // Treats the table as an array of pointers, so every member of Tabela must be pointer-sized. A
  // table of four entries on a 64-bit build is 32 bytes, giving four slots.
  Tabela t;
  void** wpisy = reinterpret_cast<void**>(&t);
  for (size_t i = 0; i < sizeof(Tabela) / sizeof(void*); ++i) wpisy[i] = reinterpret_cast<void*>(&nieobsluzone);
  return t;
}

// Ja: the object's own type, which release() deletes.
template <typename Baza, typename Ja>
struct Obiekt : Baza {
  // Starts at one: the creator holds the first reference.
  std::atomic<ULONG> licznik{1};
  // Empty means release() logs nothing; nowy sets it for objects the test tracks.
  const char* nazwa = "";

  // Answers only for IUnknown, returning the same pointer with one more reference.
  static HRESULT STDMETHODCALLTYPE qi(Baza* o, REFIID iid, void** wynik) {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *wynik = o;
      add_ref(o);
      return S_OK;
    }
    *wynik = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Baza* o) { return ++static_cast<Obiekt*>(o)->licznik; }
  // Casts down to Ja so delete runs the derived type's destructor and frees the whole object.
  // Named objects log "zwolniony" with their name, letting the test check that the module let go
  // of them.
  static ULONG STDMETHODCALLTYPE release(Baza* o) {
    auto* ja = static_cast<Ja*>(static_cast<Obiekt*>(o));
    const ULONG n = --ja->licznik;
    if (n == 0) {
      if (*ja->nazwa) zapisz(std::string("zwolniony\t") + ja->nazwa);
      delete ja;
    }
    return n;
  }
  // Fills the three IUnknown slots that every table here shares.
  template <typename Tabela>
  static void wspolne(Tabela& t) {
    t.QueryInterface = qi;
    t.AddRef = add_ref;
    t.Release = release;
  }
};

// A handler of the module: its Invoke with the sender or a result first.
struct Obsluga {
  // The module's handler layout. QueryInterface is left untyped because this DLL never calls it.
  struct Tabela {
    void* QueryInterface;
    ULONG(STDMETHODCALLTYPE* AddRef)(Obsluga*);
    ULONG(STDMETHODCALLTYPE* Release)(Obsluga*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(Obsluga*, void*, void*);
  };
  // The table pointer comes first, as in any COM object, so a handler pointer can be used
  // directly.
  const Tabela* t;
};
// A completion handler, invoked with an HRESULT and the created object, or null on failure.
struct Zakonczenie {
  struct Tabela {
    void* QueryInterface;
    ULONG(STDMETHODCALLTYPE* AddRef)(Zakonczenie*);
    ULONG(STDMETHODCALLTYPE* Release)(Zakonczenie*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(Zakonczenie*, HRESULT, void*);
  };
  const Tabela* t;
};

// What the web view holds: its address and the module's handlers.
struct Stan {
  // The page address: get_Source returns it; Navigate and any navigation no handler cancels set
  // it.
  std::string zrodlo;
  // Each list holds one reference per handler, taken in dodaj and dropped in Kontroler's Close.
  std::vector<Obsluga*> wiadomosci, nawigacje, nowe_okna, awarie, klawisze, pobierania;
  // Holds the reference made when the controller is created; Close releases it.
  wv2::Widok* widok = nullptr;
  wv2::Kontroler* kontroler = nullptr;
} stan;

// The token is the handler's one-based position after the push: the first handler gets 1, the
// second 2.
HRESULT dodaj(std::vector<Obsluga*>& lista, IUnknown* h, wv2::Token* token) {
  auto* o = reinterpret_cast<Obsluga*>(h);
  o->t->AddRef(o);
  lista.push_back(o);
  if (token) token->wartosc = static_cast<INT64>(lista.size());
  return S_OK;
}

// Calls handlers in the order they were added; their HRESULTs are ignored.
void wywolaj(const std::vector<Obsluga*>& lista, void* nadawca, void* arg) {
  for (Obsluga* o : lista) o->t->Invoke(o, nadawca, arg);
}

// --- Event arguments

struct ArgWiadomosci : Obiekt<wv2::ArgWiadomosci, ArgWiadomosci> {
  std::string zrodlo, tekst;
  // Built once by the lambda on first use; every object of the type shares this one table.
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      t.get_Source = [](wv2::ArgWiadomosci* a, LPWSTR* w) -> HRESULT {
        *w = kopia(static_cast<ArgWiadomosci*>(a)->zrodlo);
        return S_OK;
      };
      t.TryGetWebMessageAsString = [](wv2::ArgWiadomosci* a, LPWSTR* w) -> HRESULT {
        *w = kopia(static_cast<ArgWiadomosci*>(a)->tekst);
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

// anulowana is read back by wykonaj after all handlers have run.
struct ArgNawigacji : Obiekt<wv2::ArgNawigacji, ArgNawigacji> {
  std::string uri;
  BOOL uzytkownik = FALSE, anulowana = FALSE;
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      t.get_Uri = [](wv2::ArgNawigacji* a, LPWSTR* w) -> HRESULT {
        *w = kopia(static_cast<ArgNawigacji*>(a)->uri);
        return S_OK;
      };
      t.get_IsUserInitiated = [](wv2::ArgNawigacji* a, BOOL* w) -> HRESULT {
        *w = static_cast<ArgNawigacji*>(a)->uzytkownik;
        return S_OK;
      };
      t.put_Cancel = [](wv2::ArgNawigacji* a, BOOL w) -> HRESULT {
        static_cast<ArgNawigacji*>(a)->anulowana = w;
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

// obsluzone records whether a handler took over the new-window request.
struct ArgNowegoOkna : Obiekt<wv2::ArgNowegoOkna, ArgNowegoOkna> {
  std::string uri;
  BOOL obsluzone = FALSE;
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      t.get_Uri = [](wv2::ArgNowegoOkna* a, LPWSTR* w) -> HRESULT {
        *w = kopia(static_cast<ArgNowegoOkna*>(a)->uri);
        return S_OK;
      };
      t.put_Handled = [](wv2::ArgNowegoOkna* a, BOOL w) -> HRESULT {
        static_cast<ArgNowegoOkna*>(a)->obsluzone = w;
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

// rodzaj is the number from the "awaria" command.
struct ArgAwarii : Obiekt<wv2::ArgAwarii, ArgAwarii> {
  int rodzaj = 0;
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      t.get_ProcessFailedKind = [](wv2::ArgAwarii* a, int* w) -> HRESULT {
        *w = static_cast<ArgAwarii*>(a)->rodzaj;
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

// The download operation object; it answers only for its address.
struct Pobieranie : Obiekt<wv2::Pobieranie, Pobieranie> {
  std::string uri;
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      t.get_Uri = [](wv2::Pobieranie* p, LPWSTR* w) -> HRESULT {
        *w = kopia(static_cast<Pobieranie*>(p)->uri);
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

// Declared ahead because Odroczenie's Complete reads the download arguments' fields.
struct ArgPobierania;
struct Odroczenie : Obiekt<wv2::Odroczenie, Odroczenie> {
  // Set by GetDeferral, which first adds a reference to the arguments so they outlive wykonaj's
  // own Release.
  ArgPobierania* arg = nullptr;
  static const Tabela* tabela();
};

struct ArgPobierania : Obiekt<wv2::ArgPobierania, ArgPobierania> {
  std::string uri, cel;
  BOOL anulowane = FALSE, obsluzone = FALSE;
  static const Tabela* tabela();
};

const Odroczenie::Tabela* Odroczenie::tabela() {
  static const Tabela t = [] {
    auto t = wypelniona<Tabela>();
    wspolne(t);
    // Logs the address, target path and cancel flag as they stand when the module completes the
    // deferral. That can be after the handler returned, so a decision made later is still seen.
    t.Complete = [](wv2::Odroczenie* o) -> HRESULT {
      const ArgPobierania* a = static_cast<Odroczenie*>(o)->arg;
      zapisz("pobieranie zakończone\t" + a->uri + "\tcel\t" + a->cel + "\tanulowane\t" + (a->anulowane ? "1" : "0"));
      return S_OK;
    };
    return t;
  }();
  return &t;
}

// Declared ahead so ArgPobierania's table can create objects before nowy's body appears.
template <typename T>
T* nowy(const char* nazwa = "");

const ArgPobierania::Tabela* ArgPobierania::tabela() {
  static const Tabela t = [] {
    auto t = wypelniona<Tabela>();
    wspolne(t);
    // Each call makes a fresh object with one reference, which passes to the caller.
    t.get_DownloadOperation = [](wv2::ArgPobierania* a, wv2::Pobieranie** w) -> HRESULT {
      auto* p = nowy<Pobieranie>();
      p->uri = static_cast<ArgPobierania*>(a)->uri;
      *w = p;
      return S_OK;
    };
    t.put_Cancel = [](wv2::ArgPobierania* a, BOOL w) -> HRESULT {
      static_cast<ArgPobierania*>(a)->anulowane = w;
      return S_OK;
    };
    t.get_ResultFilePath = [](wv2::ArgPobierania* a, LPWSTR* w) -> HRESULT {
      *w = kopia(static_cast<ArgPobierania*>(a)->cel);
      return S_OK;
    };
    // Stores the module's chosen path in UTF-8; get_ResultFilePath and the logs then show it.
    t.put_ResultFilePath = [](wv2::ArgPobierania* a, LPCWSTR w) -> HRESULT {
      static_cast<ArgPobierania*>(a)->cel = utf8(w);
      return S_OK;
    };
    t.put_Handled = [](wv2::ArgPobierania* a, BOOL w) -> HRESULT {
      static_cast<ArgPobierania*>(a)->obsluzone = w;
      return S_OK;
    };
    // Hands out a new deferral whose single reference the caller owns.
    t.GetDeferral = [](wv2::ArgPobierania* a, wv2::Odroczenie** w) -> HRESULT {
      auto* o = nowy<Odroczenie>();
      a->t->AddRef(a);
      o->arg = static_cast<ArgPobierania*>(a);
      *w = o;
      return S_OK;
    };
    return t;
  }();
  return &t;
}

template <typename T>
T* nowy(const char* nazwa) {
  auto* o = new T;
  o->t = T::tabela();
  o->nazwa = nazwa;
  return o;
}

// --- The runtime's objects

std::string tak_nie(BOOL w) { return w ? "1" : "0"; }

// Each setter logs "ustawienie", the setting's name and 0 or 1. get_Settings makes a new object
// each time.
struct Ustawienia : Obiekt<wv2::Ustawienia, Ustawienia> {
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      t.put_IsWebMessageEnabled = [](wv2::Ustawienia*, BOOL w) -> HRESULT {
        zapisz("ustawienie\twiadomości\t" + tak_nie(w));
        return S_OK;
      };
      t.put_AreDevToolsEnabled = [](wv2::Ustawienia*, BOOL w) -> HRESULT {
        zapisz("ustawienie\tnarzędzia\t" + tak_nie(w));
        return S_OK;
      };
      t.put_AreDefaultContextMenusEnabled = [](wv2::Ustawienia*, BOOL w) -> HRESULT {
        zapisz("ustawienie\tmenu kontekstowe\t" + tak_nie(w));
        return S_OK;
      };
      t.put_AreHostObjectsAllowed = [](wv2::Ustawienia*, BOOL w) -> HRESULT {
        zapisz("ustawienie\tobiekty gospodarza\t" + tak_nie(w));
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

// The web view answers for its later interface (with the download event)
// too: one table, the first part of which is the first interface's.
struct Widok : Obiekt<wv2::Widok4, Widok> {
  // Widok4's table begins with Widok's, so both interfaces use one object pointer and only the
  // pointer's type changes.
  static wv2::Widok4* ja(wv2::Widok* w) { return reinterpret_cast<wv2::Widok4*>(w); }
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      auto& w = t.widok;
      // Answers for IUnknown and for the later interface with the same pointer, since one table
      // serves both.
      w.QueryInterface = [](wv2::Widok* o, REFIID iid, void** wynik) -> HRESULT {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, wv2::IID_WIDOK4)) {
          *wynik = nullptr;
          return E_NOINTERFACE;
        }
        *wynik = o;
        add_ref(ja(o));
        return S_OK;
      };
      w.AddRef = [](wv2::Widok* o) { return add_ref(ja(o)); };
      w.Release = [](wv2::Widok* o) { return release(ja(o)); };
      w.get_Settings = [](wv2::Widok*, wv2::Ustawienia** u) -> HRESULT {
        *u = nowy<Ustawienia>();
        return S_OK;
      };
      w.get_Source = [](wv2::Widok*, LPWSTR* z) -> HRESULT {
        *z = kopia(stan.zrodlo);
        return S_OK;
      };
      // Only records the address. No NavigationStarting is raised here; only the "nawigacja"
      // command raises one.
      w.Navigate = [](wv2::Widok*, LPCWSTR uri) -> HRESULT {
        stan.zrodlo = utf8(uri);
        zapisz("nawiguj\t" + stan.zrodlo);
        return S_OK;
      };
      w.add_NavigationStarting = [](wv2::Widok*, IUnknown* h, wv2::Token* k) { return dodaj(stan.nawigacje, h, k); };
      w.add_ProcessFailed = [](wv2::Widok*, IUnknown* h, wv2::Token* k) { return dodaj(stan.awarie, h, k); };
      w.add_WebMessageReceived = [](wv2::Widok*, IUnknown* h, wv2::Token* k) {
        return dodaj(stan.wiadomosci, h, k);
      };
      w.add_NewWindowRequested = [](wv2::Widok*, IUnknown* h, wv2::Token* k) { return dodaj(stan.nowe_okna, h, k); };
      // The script goes whole to skrypt.js, overwritten each time; the log line carries only its
      // byte length.
      w.AddScriptToExecuteOnDocumentCreated = [](wv2::Widok*, LPCWSTR skrypt, IUnknown*) -> HRESULT {
        const std::string tekst = utf8(skrypt);
        zapisz_plik(L"skrypt.js", tekst, L"wb");
        zapisz("skrypt\t" + std::to_string(tekst.size()));
        return S_OK;
      };
      w.ExecuteScript = [](wv2::Widok*, LPCWSTR skrypt, IUnknown*) -> HRESULT {
        zapisz("wykonaj\t" + utf8(skrypt));
        return S_OK;
      };
      w.PostWebMessageAsString = [](wv2::Widok*, LPCWSTR tekst) -> HRESULT {
        zapisz("do_strony\t" + utf8(tekst));
        return S_OK;
      };
      // This slot lies past the first interface's part of the table.
      t.add_DownloadStarting = [](wv2::Widok4*, IUnknown* h, wv2::Token* k) { return dodaj(stan.pobierania, h, k); };
      return t;
    }();
    return &t;
  }
};

struct Kontroler : Obiekt<wv2::Kontroler, Kontroler> {
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      t.put_IsVisible = [](wv2::Kontroler*, BOOL w) -> HRESULT {
        zapisz("widoczny\t" + tak_nie(w));
        return S_OK;
      };
      // Logs width and height: RECT{0,0,800,600} gives "granice\t800x600".
      t.put_Bounds = [](wv2::Kontroler*, RECT r) -> HRESULT {
        zapisz("granice\t" + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
        return S_OK;
      };
      // Accepted without a log line.
      t.MoveFocus = [](wv2::Kontroler*, int) -> HRESULT { return S_OK; };
      t.add_AcceleratorKeyPressed = [](wv2::Kontroler*, IUnknown* h, wv2::Token* k) {
        return dodaj(stan.klawisze, h, k);
      };
      t.NotifyParentWindowPositionChanged = [](wv2::Kontroler*) -> HRESULT { return S_OK; };
      // After this, get_CoreWebView2 fails with E_FAIL, because the view is gone.
      t.Close = [](wv2::Kontroler*) -> HRESULT {
        zapisz("zamknięty");
        // The runtime lets go of the handlers when the view closes.
        for (auto* lista : {&stan.wiadomosci, &stan.nawigacje, &stan.nowe_okna, &stan.awarie, &stan.klawisze,
                            &stan.pobierania}) {
          for (Obsluga* o : *lista) o->t->Release(o);
          lista->clear();
        }
        if (stan.widok) stan.widok->t->Release(stan.widok);
        stan.widok = nullptr;
        return S_OK;
      };
      // Adds a reference for the caller, as a COM getter does.
      t.get_CoreWebView2 = [](wv2::Kontroler*, wv2::Widok** w) -> HRESULT {
        if (!stan.widok) return E_FAIL;
        stan.widok->t->AddRef(stan.widok);
        *w = stan.widok;
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

struct Srodowisko : Obiekt<wv2::Srodowisko, Srodowisko> {
  static const Tabela* tabela() {
    static const Tabela t = [] {
      auto t = wypelniona<Tabela>();
      wspolne(t);
      // Logs the parent window's title. The result arrives later on the window's thread, so the
      // handler gets an extra reference to stay alive until then.
      t.CreateCoreWebView2Controller = [](wv2::Srodowisko*, HWND rodzic, IUnknown* h) -> HRESULT {
        wchar_t tytul[256] = L"";
        GetWindowTextW(rodzic, tytul, 256);
        zapisz("kontroler\t" + utf8(tytul));
        auto* z = reinterpret_cast<Zakonczenie*>(h);
        z->t->AddRef(z);
        pozniej([z] {
          // The view's first reference belongs to stan. The controller's is dropped right after
          // Invoke, so the module must add its own to keep it.
          stan.widok = reinterpret_cast<wv2::Widok*>(nowy<Widok>("widok"));
          auto* k = nowy<Kontroler>("kontroler");
          z->t->Invoke(z, S_OK, k);
          z->t->Release(z);
          k->t->Release(k);
        });
        return S_OK;
      };
      return t;
    }();
    return &t;
  }
};

// --- The test's commands

std::vector<std::string> pola(const std::string& linia) {
  std::vector<std::string> wynik;
  size_t od = 0;
  for (size_t tab; (tab = linia.find('\t', od)) != std::string::npos; od = tab + 1)
    wynik.push_back(linia.substr(od, tab - od));
  wynik.push_back(linia.substr(od));
  return wynik;
}

// A known command with the wrong number of fields falls through to "nieznane polecenie"; for
// example, "nawigacja\taddr" lacks its 0 or 1.
void wykonaj(const std::string& linia) {
  const auto p = pola(linia);
  if (p[0] == "wiadomosc" && p.size() == 3) {
    auto* a = nowy<ArgWiadomosci>();
    a->zrodlo = p[1];
    a->tekst = p[2];
    wywolaj(stan.wiadomosci, stan.widok, a);
    a->t->Release(a);
  } else if (p[0] == "nawigacja" && p.size() == 3) {
    auto* a = nowy<ArgNawigacji>();
    a->uri = p[1];
    a->uzytkownik = p[2] == "1";
    wywolaj(stan.nawigacje, stan.widok, a);
    // Logged after the handlers, so the line shows whether any of them cancelled.
    zapisz("nawigacja\t" + p[1] + "\tanulowana\t" + tak_nie(a->anulowana));
    if (!a->anulowana) stan.zrodlo = p[1];
    a->t->Release(a);
  } else if (p[0] == "nowe_okno" && p.size() == 2) {
    auto* a = nowy<ArgNowegoOkna>();
    a->uri = p[1];
    wywolaj(stan.nowe_okna, stan.widok, a);
    zapisz("nowe_okno\t" + p[1] + "\tobsłużone\t" + tak_nie(a->obsluzone));
    a->t->Release(a);
  } else if (p[0] == "pobieranie" && p.size() == 3) {
    auto* a = nowy<ArgPobierania>();
    a->uri = p[1];
    a->cel = p[2];
    wywolaj(stan.pobierania, stan.widok, a);
    zapisz("pobieranie\t" + p[1] + "\tanulowane\t" + tak_nie(a->anulowane) + "\tobsłużone\t" + tak_nie(a->obsluzone));
    a->t->Release(a);
  } else if (p[0] == "awaria" && p.size() == 2) {
    auto* a = nowy<ArgAwarii>();
    // atoi yields 0 for a field that is not a number.
    a->rodzaj = std::atoi(p[1].c_str());
    wywolaj(stan.awarie, stan.widok, a);
    a->t->Release(a);
  } else {
    zapisz("nieznane polecenie\t" + linia);
  }
}

// Reads the commands the test appends, from where it read last.
void czytaj_polecenia() {
  // Polls every 100 ms and resumes at the byte offset already read. A trailing piece without a
  // newline waits in reszta until its line is completed. A missing file is simply retried.
  const std::wstring plik = folder() + L"\\polecenia.txt";
  long przeczytane = 0;
  std::string reszta;
  for (;;) {
    Sleep(100);
    FILE* f = _wfopen(plik.c_str(), L"rb");
    if (!f) continue;
    std::fseek(f, przeczytane, SEEK_SET);
    char bufor[4096];
    size_t n;
    while ((n = std::fread(bufor, 1, sizeof bufor, f)) > 0) {
      reszta.append(bufor, n);
      przeczytane += static_cast<long>(n);
    }
    std::fclose(f);
    for (size_t koniec; (koniec = reszta.find('\n')) != std::string::npos;) {
      std::string linia = reszta.substr(0, koniec);
      reszta.erase(0, koniec + 1);
      if (!linia.empty() && linia.back() == '\r') linia.pop_back();
      // Each command is run on the window's thread, never on this reading thread.
      if (!linia.empty()) pozniej([linia] { wykonaj(linia); });
    }
  }
}

}  // namespace

// The entry the window module calls. The message window is made on the calling thread, so every
// completion and event arrives only while that thread pumps messages.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool, int rodzaj, PCWSTR dane, IUnknown* opcje, IUnknown* h) {
  zapisz("środowisko\t" + utf8(dane) + "\trodzaj\t" + std::to_string(rodzaj) + "\topcje\t" + (opcje ? "1" : "0"));
  WNDCLASSW klasa{};
  klasa.lpfnWndProc = procedura;
  klasa.hInstance = GetModuleHandleW(nullptr);
  klasa.lpszClassName = L"ZastepcaWebView2";
  RegisterClassW(&klasa);
  okno_zastepcy = CreateWindowExW(0, klasa.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  klasa.hInstance, nullptr);
  std::thread(czytaj_polecenia).detach();
  auto* z = reinterpret_cast<Zakonczenie*>(h);
  z->t->AddRef(z);
  // The "odmowa" file is checked once, at this call; making it later has no effect.
  const bool odmowa = GetFileAttributesW((folder() + L"\\odmowa").c_str()) != INVALID_FILE_ATTRIBUTES;
  pozniej([z, odmowa] {
    if (odmowa) {
      // Fails with no environment object, as the runtime does when it cannot start.
      z->t->Invoke(z, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    } else {
      auto* s = nowy<Srodowisko>("środowisko");
      z->t->Invoke(z, S_OK, s);
      s->t->Release(s);
    }
    z->t->Release(z);
  });
  return S_OK;
}
