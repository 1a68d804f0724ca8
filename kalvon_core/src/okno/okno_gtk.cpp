// The native window on Linux: GTK 3 with a WebKitGTK web view, built as a
// module beside the program so that the launcher itself links no toolkit and
// a system without GTK, WebKitGTK or a display simply gets browser mode.
//
// Everything that touches GTK runs on the thread that called
// kalvon_okno_uruchom (the GUI thread). Other threads come in through one
// door, przez_drzwi(), which queues the work on the GUI loop and waits.
#include <errno.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "okno_abi.h"

namespace {

struct Okno {
  const kalvon_okno_wejscie* wejscie = nullptr;
  std::thread::id watek_gui;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool strona_pokazana = false;  // the first page was committed
  std::string blad;              // why the loop ended early, if it did

  std::mutex mutex;
  bool zamkniete = false;  // guarded by mutex; once true nothing touches GTK for others

  // Page calls waiting for their answer; GUI thread only.
  struct Oczekujace {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::map<uint64_t, Oczekujace> oczekujace;
  uint64_t nastepne_id = 1;

  // Where the window is while not maximized, and whether it is; GUI thread only.
  kalvon_okno_miejsce miejsce{};
  bool ma_miejsce = false;
};

bool zamkniete(Okno* o) {
  std::lock_guard lock(o->mutex);
  return o->zamkniete;
}

// --- The door into the GUI thread

struct Zadanie {
  Okno* okno;
  std::function<void()> praca;
  std::mutex mutex;
  std::condition_variable cv;
  bool koniec = false;
  bool wykonane = false;
};

gboolean wykonaj_zadanie(gpointer data) {
  auto zadanie = *static_cast<std::shared_ptr<Zadanie>*>(data);
  const bool wykonac = !zamkniete(zadanie->okno);
  if (wykonac) zadanie->praca();
  std::lock_guard lock(zadanie->mutex);
  zadanie->wykonane = wykonac;
  zadanie->koniec = true;
  zadanie->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void usun_zadanie(gpointer data) { delete static_cast<std::shared_ptr<Zadanie>*>(data); }

// Runs `praca` on the GUI thread; with `czekaj`, waits for it. False when the
// window is gone (then `praca` never runs).
bool przez_drzwi(Okno* o, std::function<void()> praca, bool czekaj = true) {
  if (std::this_thread::get_id() == o->watek_gui) {
    if (zamkniete(o)) return false;
    praca();
    return true;
  }
  auto zadanie = std::make_shared<Zadanie>();
  zadanie->okno = o;
  zadanie->praca = std::move(praca);
  {
    std::lock_guard lock(o->mutex);
    if (o->zamkniete) return false;
    // Queued while the window is open; the GUI thread runs every queued task
    // (as a refusal once closed) before kalvon_okno_uruchom returns.
    g_idle_add_full(G_PRIORITY_DEFAULT, wykonaj_zadanie, new std::shared_ptr<Zadanie>(zadanie), usun_zadanie);
  }
  if (!czekaj) return true;
  std::unique_lock lock(zadanie->mutex);
  zadanie->cv.wait(lock, [&] { return zadanie->koniec; });
  return zadanie->wykonane;
}

// --- Origins

bool wlasny_adres(const Okno* o, const char* uri) {
  if (!uri) return false;
  const std::string zrodlo = o->wejscie->zrodlo;
  return std::strcmp(uri, zrodlo.c_str()) == 0 || g_str_has_prefix(uri, (zrodlo + "/").c_str()) ||
         g_str_has_prefix(uri, (zrodlo + "?").c_str());
}

// The path (with its query) of an address of the own server.
std::string sciezka_adresu(const Okno* o, const char* uri) {
  std::string reszta = uri + std::strlen(o->wejscie->zrodlo);
  return reszta.empty() || reszta[0] != '/' ? "/" + reszta : reszta;
}

// --- File dialogs

// "Pliki PDF (*.pdf *.PDF)" becomes a filter named so with the patterns in the
// parentheses; an entry without them is a pattern itself.
GtkFileFilter* filtr(const std::string& wpis) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, wpis.c_str());
  const auto otwarcie = wpis.rfind('(');
  const auto zamkniecie = wpis.rfind(')');
  std::string wzorce = otwarcie != std::string::npos && zamkniecie != std::string::npos && zamkniecie > otwarcie
                           ? wpis.substr(otwarcie + 1, zamkniecie - otwarcie - 1)
                           : wpis;
  for (char& c : wzorce)
    if (c == ';' || c == ',') c = ' ';
  gchar** czesci = g_strsplit(wzorce.c_str(), " ", -1);
  for (gchar** c = czesci; *c; ++c)
    if (**c) gtk_file_filter_add_pattern(f, *c);
  g_strfreev(czesci);
  return f;
}

int dialog_na_gui(Okno* o, const kalvon_okno_dialog* prosba, void (*dodaj)(void*, const char*), void* wynik) {
  GtkFileChooserAction akcja = GTK_FILE_CHOOSER_ACTION_SAVE;
  const char* tytul = "Zapisz plik";
  const char* przycisk = "_Zapisz";
  if (prosba->rodzaj == KALVON_DIALOG_OPEN) {
    akcja = GTK_FILE_CHOOSER_ACTION_OPEN;
    tytul = prosba->wiele ? "Wybierz pliki" : "Wybierz plik";
    przycisk = "_Otwórz";
  } else if (prosba->rodzaj == KALVON_DIALOG_FOLDER) {
    akcja = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    tytul = "Wybierz folder";
    przycisk = "_Wybierz";
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(tytul, GTK_WINDOW(o->window), akcja, "_Anuluj",
                                                  GTK_RESPONSE_CANCEL, przycisk, GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  if (akcja == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (prosba->folder && *prosba->folder) gtk_file_chooser_set_current_folder(chooser, prosba->folder);
  if (akcja == GTK_FILE_CHOOSER_ACTION_SAVE && prosba->nazwa && *prosba->nazwa)
    gtk_file_chooser_set_current_name(chooser, prosba->nazwa);
  if (akcja == GTK_FILE_CHOOSER_ACTION_OPEN) {
    gtk_file_chooser_set_select_multiple(chooser, prosba->wiele ? TRUE : FALSE);
    for (size_t i = 0; i < prosba->liczba_filtrow; ++i) gtk_file_chooser_add_filter(chooser, filtr(prosba->filtry[i]));
  }

  int wybrano = 0;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* pliki = gtk_file_chooser_get_filenames(chooser);
    for (GSList* p = pliki; p; p = p->next) {
      dodaj(wynik, static_cast<const char*>(p->data));
      wybrano = 1;
    }
    g_slist_free_full(pliki, g_free);
  }
  // Closing the main window destroys the dialog with it; then nothing is left to destroy.
  if (!zamkniete(o)) gtk_widget_destroy(dialog);
  return wybrano;
}

// --- Operations offered to the launcher

int op_pokaz(void* okno, int krok) {
  auto* o = static_cast<Okno*>(okno);
  const bool ok = przez_drzwi(o, [o, krok] {
    GtkWindow* w = GTK_WINDOW(o->window);
    switch (krok) {
      case KALVON_KROK_PRZYWROC: gtk_window_deiconify(w); break;
      case KALVON_KROK_POKAZ: gtk_widget_show(o->window); gtk_window_present(w); break;
      case KALVON_KROK_NA_WIERZCHU: gtk_window_set_keep_above(w, TRUE); break;
      default: gtk_window_set_keep_above(w, FALSE); break;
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
        // The answer goes as its JSON text, which the page-side script
        // parses: WebKit's own conversion of a value loses its keys' order.
        JSCValue* wartosc = jsc_value_new_string(it->second.context, tekst.c_str());
        webkit_script_message_reply_return_value(it->second.reply, wartosc);
        g_object_unref(wartosc);
        webkit_script_message_reply_unref(it->second.reply);
        g_object_unref(it->second.context);
        o->oczekujace.erase(it);
      },
      /*czekaj=*/false);
  return ok ? 0 : -1;
}

int op_zamknij(void* okno) {
  auto* o = static_cast<Okno*>(okno);
  const bool ok = przez_drzwi(o, [o] { gtk_widget_destroy(o->window); }, false);
  return ok ? 0 : -1;
}

int op_wykonaj_skrypt(void* okno, const char* skrypt) {
  auto* o = static_cast<Okno*>(okno);
  const bool ok = przez_drzwi(o, [o, tekst = std::string(skrypt)] {
    webkit_web_view_evaluate_javascript(o->view, tekst.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return ok ? 0 : -1;
}

// --- Signals of the web view

// A page calls the bridge. Only pages of the tool's own address are answered.
gboolean na_wiadomosc(WebKitUserContentManager*, JSCValue* wartosc, WebKitScriptMessageReply* reply, gpointer data) {
  auto* o = static_cast<Okno*>(data);
  if (!wlasny_adres(o, webkit_web_view_get_uri(o->view)) || !jsc_value_is_string(wartosc)) return TRUE;
  const uint64_t id = o->nastepne_id++;
  o->oczekujace[id] = {webkit_script_message_reply_ref(reply),
                       static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(wartosc)))};
  gchar* tekst = jsc_value_to_string(wartosc);
  o->wejscie->wywolanie(o->wejscie->host, id, tekst);
  g_free(tekst);
  return TRUE;
}

gboolean na_decyzje(WebKitWebView*, WebKitPolicyDecision* decyzja, WebKitPolicyDecisionType typ, gpointer data) {
  auto* o = static_cast<Okno*>(data);
  if (typ == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* odp = WEBKIT_RESPONSE_POLICY_DECISION(decyzja);
    SoupMessageHeaders* naglowki = webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(odp));
    char* rodzaj = nullptr;
    const bool zalacznik = naglowki && soup_message_headers_get_content_disposition(naglowki, &rodzaj, nullptr) &&
                           g_ascii_strcasecmp(rodzaj, "attachment") == 0;
    g_free(rodzaj);
    if (zalacznik || !webkit_response_policy_decision_is_mime_type_supported(odp)) {
      webkit_policy_decision_download(decyzja);
      return TRUE;
    }
    return FALSE;
  }
  auto* nawigacja = WEBKIT_NAVIGATION_POLICY_DECISION(decyzja);
  WebKitNavigationAction* akcja = webkit_navigation_policy_decision_get_navigation_action(nawigacja);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(akcja));
  if (typ == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    o->wejscie->przegladarka(o->wejscie->host, uri);
    webkit_policy_decision_ignore(decyzja);
    return TRUE;
  }
  if (wlasny_adres(o, uri) || g_str_has_prefix(uri, "about:") || g_str_has_prefix(uri, "blob:") ||
      g_str_has_prefix(uri, "data:"))
    return FALSE;
  // Away from the tool's address: what the user asked for opens in the
  // browser; what a page tries by itself (a foreign frame) does not load.
  if (webkit_navigation_action_is_user_gesture(akcja) ||
      webkit_navigation_action_get_navigation_type(akcja) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    o->wejscie->przegladarka(o->wejscie->host, uri);
  webkit_policy_decision_ignore(decyzja);
  return TRUE;
}

// A download of the own server goes through the bridge's save dialog and
// streaming; anything else (a file made by the page itself) gets the same
// save dialog here and is written by WebKit.
gboolean na_cel_pobierania(WebKitDownload* pobieranie, gchar* nazwa, gpointer data) {
  auto* o = static_cast<Okno*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(pobieranie));
  if (wlasny_adres(o, uri)) {
    webkit_download_cancel(pobieranie);
    o->wejscie->pobieranie(o->wejscie->host, sciezka_adresu(o, uri).c_str());
    return TRUE;
  }
  kalvon_okno_dialog prosba{KALVON_DIALOG_SAVE, nazwa ? nazwa : "", o->wejscie->pobrane, nullptr, 0, 0};
  std::string cel;
  dialog_na_gui(o, &prosba, [](void* w, const char* s) { *static_cast<std::string*>(w) = s; }, &cel);
  if (cel.empty()) {
    webkit_download_cancel(pobieranie);
    return TRUE;
  }
  gchar* cel_uri = g_filename_to_uri(cel.c_str(), nullptr, nullptr);
  webkit_download_set_allow_overwrite(pobieranie, TRUE);  // the dialog asked already
  webkit_download_set_destination(pobieranie, cel_uri);
  g_free(cel_uri);
  return TRUE;
}

void na_pobieranie(WebKitWebContext*, WebKitDownload* pobieranie, gpointer data) {
  g_signal_connect(pobieranie, "decide-destination", G_CALLBACK(na_cel_pobierania), data);
}

void na_ladowanie(WebKitWebView*, WebKitLoadEvent zdarzenie, gpointer data) {
  if (zdarzenie == WEBKIT_LOAD_COMMITTED) static_cast<Okno*>(data)->strona_pokazana = true;
}

// A web process that dies before any page was shown means this system cannot
// run the view: the loop ends, and the launcher reports it and uses the browser.
void na_koniec_procesu(WebKitWebView*, WebKitWebProcessTerminationReason powod, gpointer data) {
  auto* o = static_cast<Okno*>(data);
  if (o->strona_pokazana) return;
  o->blad = powod == WEBKIT_WEB_PROCESS_CRASHED ? "proces strony przerwał pracę przed jej pokazaniem"
                                                  : "proces strony przekroczył limit pamięci przed jej pokazaniem";
  gtk_widget_destroy(o->window);
}

void na_zamkniecie(GtkWidget*, gpointer data) {
  auto* o = static_cast<Okno*>(data);
  if (o->ma_miejsce && o->wejscie->zamykane) o->wejscie->zamykane(o->wejscie->host, &o->miejsce);
  {
    std::lock_guard lock(o->mutex);
    o->zamkniete = true;
  }
  gtk_main_quit();
}

// A polite request to end (logging out, `kill`, Ctrl+C in a terminal) closes
// the window as its close button does; only a process that ends without
// coming back here counts as a failed window.
gboolean na_sygnal(gpointer data) {
  auto* o = static_cast<Okno*>(data);
  if (!zamkniete(o)) gtk_widget_destroy(o->window);
  return G_SOURCE_CONTINUE;
}

// The place is followed while the window moves; a maximized window keeps
// the place it will come back to.
gboolean na_konfiguracje(GtkWidget*, GdkEvent*, gpointer data) {
  auto* o = static_cast<Okno*>(data);
  GtkWindow* okno = GTK_WINDOW(o->window);
  if (!gtk_window_is_maximized(okno)) {
    gtk_window_get_position(okno, &o->miejsce.x, &o->miejsce.y);
    gtk_window_get_size(okno, &o->miejsce.szerokosc, &o->miejsce.wysokosc);
    o->ma_miejsce = true;
  }
  return FALSE;
}

gboolean na_stan_okna(GtkWidget*, GdkEventWindowState* zdarzenie, gpointer data) {
  auto* o = static_cast<Okno*>(data);
  o->miejsce.zmaksymalizowane = (zdarzenie->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// Whether a window at `m` would show enough of itself on one of the screens
// to be grabbed and moved.
bool na_ekranie(const kalvon_okno_miejsce& m) {
  GdkDisplay* ekran = gdk_display_get_default();
  const GdkRectangle okno{m.x, m.y, m.szerokosc, m.wysokosc};
  for (int i = 0; ekran && i < gdk_display_get_n_monitors(ekran); ++i) {
    GdkRectangle obszar, wspolne;
    gdk_monitor_get_workarea(gdk_display_get_monitor(ekran, i), &obszar);
    if (gdk_rectangle_intersect(&obszar, &okno, &wspolne) && wspolne.width >= 100 && wspolne.height >= 50) return true;
  }
  return false;
}

// The entry's position in the launcher's menu rides on the menu item itself,
// which lives exactly as long as the signal that reads it.
constexpr const char* INDEKS_MENU = "kalvon-indeks-menu";

void na_menu(GtkMenuItem* pozycja, gpointer data) {
  const kalvon_okno_wejscie* w = static_cast<Okno*>(data)->wejscie;
  w->menu_akcja(w->host, GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(pozycja), INDEKS_MENU)));
}

// --- Building the window

WebKitWebView* utworz_widok(Okno* o) {
  const kalvon_okno_wejscie* w = o->wejscie;
  const std::string pamiec = std::string(w->magazyn) + "/cache";
  WebKitWebsiteDataManager* dane =
      webkit_website_data_manager_new("base-data-directory", w->magazyn, "base-cache-directory", pamiec.c_str(), nullptr);
  // WebKit would honour proxy variables even for 127.0.0.1.
  webkit_website_data_manager_set_network_proxy_settings(dane, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitWebContext* kontekst = webkit_web_context_new_with_website_data_manager(dane);
  g_object_unref(dane);
  g_signal_connect(kontekst, "download-started", G_CALLBACK(na_pobieranie), o);

  WebKitUserContentManager* tresci = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(tresci, "kalvon", nullptr);
  g_signal_connect(tresci, "script-message-with-reply-received::kalvon", G_CALLBACK(na_wiadomosc), o);
  WebKitUserScript* skrypt = webkit_user_script_new(w->skrypt_strony, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(tresci, skrypt);
  webkit_user_script_unref(skrypt);

  WebKitSettings* ustawienia = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(ustawienia, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(ustawienia, TRUE);
  // The tool's pages are plain forms. Accelerated compositing leaves the view
  // blank where the GPU stack does not work (virtual machines, remote X).
  webkit_settings_set_hardware_acceleration_policy(ustawienia, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* widok = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", kontekst, "user-content-manager",
                                             tresci, "settings", ustawienia, nullptr));
  g_object_unref(kontekst);
  g_object_unref(tresci);
  g_object_unref(ustawienia);
  g_signal_connect(widok, "decide-policy", G_CALLBACK(na_decyzje), o);
  g_signal_connect(widok, "load-changed", G_CALLBACK(na_ladowanie), o);
  g_signal_connect(widok, "web-process-terminated", G_CALLBACK(na_koniec_procesu), o);
  return widok;
}

// "Ctrl+Shift+O" as GTK's key and modifiers; false for a shortcut it does not know.
bool skrot(const std::string& tekst, guint* klawisz, GdkModifierType* modyfikatory) {
  std::string gtk;
  size_t od = 0;
  for (size_t plus; (plus = tekst.find('+', od)) != std::string::npos; od = plus + 1) {
    const std::string czesc = tekst.substr(od, plus - od);
    if (czesc == "Ctrl") gtk += "<Primary>";
    else if (czesc == "Shift") gtk += "<Shift>";
    else if (czesc == "Alt") gtk += "<Alt>";
    else return false;
  }
  gtk += tekst.substr(od);
  gtk_accelerator_parse(gtk.c_str(), klawisz, modyfikatory);
  return *klawisz != 0;
}

GtkWidget* utworz_menu(Okno* o) {
  const kalvon_okno_wejscie* w = o->wejscie;
  GtkAccelGroup* skroty = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(o->window), skroty);
  g_object_unref(skroty);
  GtkWidget* pasek = gtk_menu_bar_new();
  GtkWidget* glowne = gtk_menu_item_new_with_label(w->menu_tytul);
  GtkWidget* menu = gtk_menu_new();
  for (size_t i = 0; i < w->menu_dlugosc; ++i) {
    if (!w->menu[i]) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* pozycja = gtk_menu_item_new_with_label(w->menu[i]);
    g_object_set_data(G_OBJECT(pozycja), INDEKS_MENU, GSIZE_TO_POINTER(i));
    g_signal_connect(pozycja, "activate", G_CALLBACK(na_menu), o);
    guint klawisz = 0;
    GdkModifierType modyfikatory{};
    if (w->menu_skroty && w->menu_skroty[i] && skrot(w->menu_skroty[i], &klawisz, &modyfikatory))
      gtk_widget_add_accelerator(pozycja, "activate", skroty, klawisz, modyfikatory, GTK_ACCEL_VISIBLE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), pozycja);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(glowne), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(pasek), glowne);
  return pasek;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kalvon_okno_uruchom(const kalvon_okno_wejscie* w,
                                                                          char* blad, size_t rozmiar) {
  if (!w || w->wersja_abi != KALVON_OKNO_WERSJA_ABI) return KALVON_OKNO_NIEDOSTEPNE;
  // The window's class is the program's name ("arkadon" in the package), so
  // the desktop matches the window with its menu entry and icon.
  if (!g_get_prgname()) g_set_prgname(program_invocation_short_name);
  if (!gtk_init_check(nullptr, nullptr)) return KALVON_OKNO_NIEDOSTEPNE;

  Okno o;
  o.wejscie = w;
  o.watek_gui = std::this_thread::get_id();

  o.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* okno = GTK_WINDOW(o.window);
  gtk_window_set_title(okno, w->tytul);
  gtk_window_set_default_size(okno, w->szerokosc, w->wysokosc);
  GdkGeometry minimum{};
  minimum.min_width = w->min_szerokosc;
  minimum.min_height = w->min_wysokosc;
  gtk_window_set_geometry_hints(okno, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  if (w->miejsce && na_ekranie(*w->miejsce)) {
    gtk_window_set_default_size(okno, w->miejsce->szerokosc, w->miejsce->wysokosc);
    gtk_window_move(okno, w->miejsce->x, w->miejsce->y);
    if (w->miejsce->zmaksymalizowane) gtk_window_maximize(okno);
  }
  g_signal_connect(o.window, "configure-event", G_CALLBACK(na_konfiguracje), &o);
  g_signal_connect(o.window, "window-state-event", G_CALLBACK(na_stan_okna), &o);
  // An installed program's icon is in the theme, drawn for each size; a run
  // from the build tree has only the file.
  if (w->ikona_motywu && *w->ikona_motywu && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), w->ikona_motywu))
    gtk_window_set_icon_name(okno, w->ikona_motywu);
  else if (w->ikona && *w->ikona)
    gtk_window_set_icon_from_file(okno, w->ikona, nullptr);
  g_signal_connect(o.window, "destroy", G_CALLBACK(na_zamkniecie), &o);
  // Taken over before the slow part (the web view, showing the window), so
  // a Ctrl+C right at the start closes the window as a later one does
  // instead of killing the program.
  guint sygnaly[] = {g_unix_signal_add(SIGTERM, na_sygnal, &o), g_unix_signal_add(SIGINT, na_sygnal, &o),
                     g_unix_signal_add(SIGHUP, na_sygnal, &o)};

  o.view = utworz_widok(&o);
  GtkWidget* uklad = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(uklad), utworz_menu(&o), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(uklad), GTK_WIDGET(o.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(okno), uklad);
  webkit_web_view_load_uri(o.view, w->adres);
  gtk_widget_show_all(o.window);

  const kalvon_okno_operacje operacje{&o, op_pokaz, op_dialog, op_odpowiedz, op_wykonaj_skrypt, op_zamknij};
  w->gotowe(w->host, &operacje);
  gtk_main();

  // The window is gone: every task still queued runs as a refusal, and calls
  // of the page that were never answered are dropped.
  for (guint sygnal : sygnaly) g_source_remove(sygnal);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  w->koniec(w->host);
  for (auto& [id, czekajace] : o.oczekujace) {
    webkit_script_message_reply_unref(czekajace.reply);
    g_object_unref(czekajace.context);
  }
  if (!o.blad.empty()) {
    g_strlcpy(blad, o.blad.c_str(), rozmiar);
    return KALVON_OKNO_BLAD;
  }
  return KALVON_OKNO_ZAMKNIETE;
}
