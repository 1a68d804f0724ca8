/* The C interface between the launcher and a window module (a shared library
 * beside the program that the launcher loads when it shows its window). The
 * launcher links no window toolkit; everything it needs of the window passes
 * through this one entry function and the two tables below. */
#ifndef KALVON_OKNO_ABI_H
#define KALVON_OKNO_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KALVON_OKNO_WERSJA_ABI 3
#define KALVON_OKNO_WEJSCIE "kalvon_okno_uruchom"

/* What kalvon_okno_uruchom() reports. */
enum {
  KALVON_OKNO_ZAMKNIETE = 0,   /* the window ran and was closed */
  KALVON_OKNO_NIEDOSTEPNE = 1, /* no window can run here; nothing was created; the text, if any, says why */
  KALVON_OKNO_BLAD = 2,        /* the GUI loop could not start or failed; the text says why */
  KALVON_OKNO_PRZERWANE = 3    /* the web view's own processes ended abnormally while the window was
                                  open: a failed window as a crash is; the text says why */
};

/* Kinds of file dialog. */
enum { KALVON_DIALOG_SAVE = 0, KALVON_DIALOG_OPEN = 1, KALVON_DIALOG_FOLDER = 2 };

/* The steps of bringing the window forward (kalvon_okno_operacje.pokaz). */
enum {
  KALVON_KROK_PRZYWROC = 0,         /* out of the taskbar or the Dock */
  KALVON_KROK_POKAZ = 1,            /* shown and given the focus */
  KALVON_KROK_NA_WIERZCHU = 2,      /* kept above other windows */
  KALVON_KROK_NIE_NA_WIERZCHU = 3   /* kept above them no longer */
};

/* Where a window is on the screen, in the screen's pixels: the place of its
 * frame and the size of its content when not maximized, and whether it is. */
struct kalvon_okno_miejsce {
  int x, y, szerokosc, wysokosc;
  int zmaksymalizowane;
};

struct kalvon_okno_dialog {
  int rodzaj;                  /* KALVON_DIALOG_* */
  const char* nazwa;           /* suggested file name of a save dialog, or "" */
  const char* folder;          /* start folder, or "" for the toolkit's choice */
  const char* const* filtry;   /* file-type filters, e.g. "Pliki PDF (*.pdf)" */
  size_t liczba_filtrow;
  int wiele;                   /* open dialogs: several files */
};

/* What the window offers the launcher once it exists, valid until the
 * launcher's koniec() returns. Every function may be called from any thread:
 * the window runs it on its GUI thread and, except for odpowiedz, waits for
 * it. Each returns -1 once the window is gone. */
struct kalvon_okno_operacje {
  void* okno;
  /* Takes one step (KALVON_KROK_*). 0 when done. */
  int (*pokaz)(void* okno, int krok);
  /* Runs a modal file dialog and hands every chosen path to dodaj(wynik, path).
   * 1 when something was chosen, 0 when cancelled. */
  int (*dialog)(void* okno, const struct kalvon_okno_dialog* prosba,
                void (*dodaj)(void* wynik, const char* sciezka), void* wynik);
  /* Settles the page's call `id` with the JSON text `odpowiedz`, handed to the
   * page as that text (a string); does not wait. */
  int (*odpowiedz)(void* okno, uint64_t id, const char* odpowiedz);
  /* Evaluates `skrypt` in the page. 0 when handed to the page. */
  int (*wykonaj_skrypt)(void* okno, const char* skrypt);
  /* Closes the window as its close button does; does not wait. */
  int (*zamknij)(void* okno);
};

/* What the launcher gives the window. Texts are UTF-8. */
struct kalvon_okno_wejscie {
  int wersja_abi;              /* KALVON_OKNO_WERSJA_ABI */
  const char* tytul;
  const char* adres;           /* the address the window opens */
  const char* zrodlo;          /* "http://127.0.0.1:{port}": the only origin the bridge answers */
  int szerokosc, wysokosc, min_szerokosc, min_wysokosc;
  /* Where the window was when last closed, or NULL: the window opens there
   * unless that place is no longer on any screen (a monitor unplugged), and
   * then at szerokosc × wysokosc where the toolkit puts it. */
  const struct kalvon_okno_miejsce* miejsce;
  const char* ikona;           /* icon file, or "" */
  const char* ikona_motywu;    /* the icon's name in the desktop's icon theme (every size), used when there */
  const char* magazyn;         /* the web view's persistent storage folder */
  const char* pobrane;         /* where save dialogs open (the Downloads folder), or "" for the toolkit's choice */
  const char* skrypt_strony;   /* injected at document start in the top frame only */
  const char* silnik;          /* the toolkit back end, "" for its default */
  const char* menu_tytul;
  const char* const* menu;     /* menu entries in order; NULL for a separator */
  size_t menu_dlugosc;
  const char* const* menu_skroty; /* per entry: its shortcut, e.g. "Ctrl+Shift+O", or NULL */

  void* host;
  /* The window and its menu exist; the GUI loop starts when this returns. */
  void (*gotowe)(void* host, const struct kalvon_okno_operacje* operacje);
  /* The window is gone and nothing more runs through operacje: the launcher
   * lets go of them here, before kalvon_okno_uruchom returns. */
  void (*koniec)(void* host);
  /* The window is closing; `miejsce` is where it was, to open there next time. */
  void (*zamykane)(void* host, const struct kalvon_okno_miejsce* miejsce);
  /* Menu entry `indeks` (its position in `menu`) was chosen; on the GUI thread. */
  void (*menu_akcja)(void* host, size_t indeks);
  /* The page called the bridge: `wiadomosc` is its JSON text {"method", "args",
   * "klucz"}. The launcher answers later through operacje->odpowiedz(id, ...). */
  void (*wywolanie)(void* host, uint64_t id, const char* wiadomosc);
  /* The page started a download of `sciezka`, a path on its own server. */
  void (*pobieranie)(void* host, const char* sciezka);
  /* An address for the system's browser (a new-window link, navigation away). */
  void (*przegladarka)(void* host, const char* adres);
};

/* Shows the window and returns when it has been closed (KALVON_OKNO_*); on
 * KALVON_OKNO_BLAD the reason is written into blad (at most rozmiar bytes). */
typedef int (*kalvon_okno_uruchom_fn)(const struct kalvon_okno_wejscie* wejscie, char* blad,
                                      size_t rozmiar);

#ifdef __cplusplus
}
#endif

#endif
