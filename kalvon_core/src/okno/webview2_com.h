/* The parts of the WebView2 runtime's COM interfaces that the Windows window
 * module calls, declared as plain tables of functions. A COM object is a
 * pointer to such a table; the order of the entries and the interface
 * identifiers are those the runtime publishes. Entries the module never
 * calls are kept only as place holders, so that the ones after them sit in
 * their slots. The tests' stand-in runtime fills the same tables. */
#ifndef KALVON_WEBVIEW2_COM_H
#define KALVON_WEBVIEW2_COM_H

#include <windows.h>

namespace wv2 {

using Slot = void*;  // an entry that is not called

struct Token {
  INT64 wartosc;
};

// The entries every COM object starts with.
#define WV2_IUNKNOWN(Typ)                                                  \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Typ*, REFIID, void**);       \
  ULONG(STDMETHODCALLTYPE* AddRef)(Typ*);                                  \
  ULONG(STDMETHODCALLTYPE* Release)(Typ*)

struct Ustawienia;
struct Widok;
struct Kontroler;
struct Srodowisko;

// ICoreWebView2Settings
struct Ustawienia {
  struct Tabela {
    WV2_IUNKNOWN(Ustawienia);
    Slot get_IsScriptEnabled, put_IsScriptEnabled, get_IsWebMessageEnabled;
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Ustawienia*, BOOL);
    Slot get_AreDefaultScriptDialogsEnabled, put_AreDefaultScriptDialogsEnabled, get_IsStatusBarEnabled,
        put_IsStatusBarEnabled, get_AreDevToolsEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Ustawienia*, BOOL);
    Slot get_AreDefaultContextMenusEnabled;
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Ustawienia*, BOOL);
    Slot get_AreHostObjectsAllowed;
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(Ustawienia*, BOOL);
  };
  const Tabela* t;
};

// ICoreWebView2 (the web view itself)
struct Widok {
  struct Tabela {
    WV2_IUNKNOWN(Widok);
    HRESULT(STDMETHODCALLTYPE* get_Settings)(Widok*, Ustawienia**);
    HRESULT(STDMETHODCALLTYPE* get_Source)(Widok*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* Navigate)(Widok*, LPCWSTR);
    Slot NavigateToString;
    HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(Widok*, IUnknown*, Token*);
    Slot remove_NavigationStarting, add_ContentLoading, remove_ContentLoading, add_SourceChanged,
        remove_SourceChanged, add_HistoryChanged, remove_HistoryChanged, add_NavigationCompleted,
        remove_NavigationCompleted, add_FrameNavigationStarting, remove_FrameNavigationStarting,
        add_FrameNavigationCompleted, remove_FrameNavigationCompleted, add_ScriptDialogOpening,
        remove_ScriptDialogOpening, add_PermissionRequested, remove_PermissionRequested;
    HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(Widok*, IUnknown*, Token*);
    Slot remove_ProcessFailed;
    HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(Widok*, LPCWSTR, IUnknown*);
    Slot RemoveScriptToExecuteOnDocumentCreated;
    HRESULT(STDMETHODCALLTYPE* ExecuteScript)(Widok*, LPCWSTR, IUnknown*);
    Slot CapturePreview, Reload, PostWebMessageAsJson;
    HRESULT(STDMETHODCALLTYPE* PostWebMessageAsString)(Widok*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(Widok*, IUnknown*, Token*);
    Slot remove_WebMessageReceived, CallDevToolsProtocolMethod, get_BrowserProcessId, get_CanGoBack,
        get_CanGoForward, GoBack, GoForward, GetDevToolsProtocolEventReceiver, Stop;
    HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(Widok*, IUnknown*, Token*);
  };
  const Tabela* t;
};

// ICoreWebView2_4 (the same object, asked for by its identifier): the
// entries of the interfaces between, then the download event.
struct Widok4 {
  struct Tabela {
    Widok::Tabela widok;
    Slot remove_NewWindowRequested, add_DocumentTitleChanged, remove_DocumentTitleChanged, get_DocumentTitle,
        AddHostObjectToScript, RemoveHostObjectFromScript, OpenDevToolsWindow, add_ContainsFullScreenElementChanged,
        remove_ContainsFullScreenElementChanged, get_ContainsFullScreenElement, add_WebResourceRequested,
        remove_WebResourceRequested, AddWebResourceRequestedFilter, RemoveWebResourceRequestedFilter,
        add_WindowCloseRequested, remove_WindowCloseRequested;
    // ICoreWebView2_2
    Slot add_WebResourceResponseReceived, remove_WebResourceResponseReceived, NavigateWithWebResourceRequest,
        add_DOMContentLoaded, remove_DOMContentLoaded, get_CookieManager, get_Environment;
    // ICoreWebView2_3
    Slot TrySuspend, Resume, get_IsSuspended, SetVirtualHostNameToFolderMapping, ClearVirtualHostNameToFolderMapping;
    // ICoreWebView2_4
    Slot add_FrameCreated, remove_FrameCreated;
    HRESULT(STDMETHODCALLTYPE* add_DownloadStarting)(Widok4*, IUnknown*, Token*);
  };
  const Tabela* t;
};
constexpr IID IID_WIDOK4 = {0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};

// ICoreWebView2Controller (the web view's place in our window)
struct Kontroler {
  struct Tabela {
    WV2_IUNKNOWN(Kontroler);
    Slot get_IsVisible;
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Kontroler*, BOOL);
    Slot get_Bounds;
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(Kontroler*, RECT);
    Slot get_ZoomFactor, put_ZoomFactor, add_ZoomFactorChanged, remove_ZoomFactorChanged, SetBoundsAndZoomFactor;
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(Kontroler*, int);
    Slot add_MoveFocusRequested, remove_MoveFocusRequested, add_GotFocus, remove_GotFocus, add_LostFocus,
        remove_LostFocus;
    HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)(Kontroler*, IUnknown*, Token*);
    Slot remove_AcceleratorKeyPressed, get_ParentWindow, put_ParentWindow;
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Kontroler*);
    HRESULT(STDMETHODCALLTYPE* Close)(Kontroler*);
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Kontroler*, Widok**);
  };
  const Tabela* t;
};

// ICoreWebView2Environment
struct Srodowisko {
  struct Tabela {
    WV2_IUNKNOWN(Srodowisko);
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Srodowisko*, HWND, IUnknown*);
  };
  const Tabela* t;
};

// ICoreWebView2WebMessageReceivedEventArgs
struct ArgWiadomosci {
  struct Tabela {
    WV2_IUNKNOWN(ArgWiadomosci);
    HRESULT(STDMETHODCALLTYPE* get_Source)(ArgWiadomosci*, LPWSTR*);
    Slot get_WebMessageAsJson;
    HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(ArgWiadomosci*, LPWSTR*);
  };
  const Tabela* t;
};

// ICoreWebView2NavigationStartingEventArgs
struct ArgNawigacji {
  struct Tabela {
    WV2_IUNKNOWN(ArgNawigacji);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ArgNawigacji*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)(ArgNawigacji*, BOOL*);
    Slot get_IsRedirected, get_RequestHeaders, get_Cancel;
    HRESULT(STDMETHODCALLTYPE* put_Cancel)(ArgNawigacji*, BOOL);
  };
  const Tabela* t;
};

// ICoreWebView2NewWindowRequestedEventArgs
struct ArgNowegoOkna {
  struct Tabela {
    WV2_IUNKNOWN(ArgNowegoOkna);
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ArgNowegoOkna*, LPWSTR*);
    Slot put_NewWindow, get_NewWindow;
    HRESULT(STDMETHODCALLTYPE* put_Handled)(ArgNowegoOkna*, BOOL);
  };
  const Tabela* t;
};

// ICoreWebView2ProcessFailedEventArgs
struct ArgAwarii {
  struct Tabela {
    WV2_IUNKNOWN(ArgAwarii);
    HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ArgAwarii*, int*);
  };
  const Tabela* t;
};
// The kinds of process failure that end the web view's work.
constexpr int PROCES_PRZEGLADARKI_ZAKONCZONY = 0;
constexpr int PROCES_STRONY_ZAKONCZONY = 1;

// ICoreWebView2DownloadOperation
struct Pobieranie {
  struct Tabela {
    WV2_IUNKNOWN(Pobieranie);
    Slot add_BytesReceivedChanged, remove_BytesReceivedChanged, add_EstimatedEndTimeChanged,
        remove_EstimatedEndTimeChanged, add_StateChanged, remove_StateChanged;
    HRESULT(STDMETHODCALLTYPE* get_Uri)(Pobieranie*, LPWSTR*);
  };
  const Tabela* t;
};

// ICoreWebView2Deferral
struct Odroczenie {
  struct Tabela {
    WV2_IUNKNOWN(Odroczenie);
    HRESULT(STDMETHODCALLTYPE* Complete)(Odroczenie*);
  };
  const Tabela* t;
};

// ICoreWebView2DownloadStartingEventArgs
struct ArgPobierania {
  struct Tabela {
    WV2_IUNKNOWN(ArgPobierania);
    HRESULT(STDMETHODCALLTYPE* get_DownloadOperation)(ArgPobierania*, Pobieranie**);
    Slot get_Cancel;
    HRESULT(STDMETHODCALLTYPE* put_Cancel)(ArgPobierania*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_ResultFilePath)(ArgPobierania*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_ResultFilePath)(ArgPobierania*, LPCWSTR);
    Slot get_Handled;
    HRESULT(STDMETHODCALLTYPE* put_Handled)(ArgPobierania*, BOOL);
    HRESULT(STDMETHODCALLTYPE* GetDeferral)(ArgPobierania*, Odroczenie**);
  };
  const Tabela* t;
};

// ICoreWebView2AcceleratorKeyPressedEventArgs
struct ArgKlawisza {
  struct Tabela {
    WV2_IUNKNOWN(ArgKlawisza);
    HRESULT(STDMETHODCALLTYPE* get_KeyEventKind)(ArgKlawisza*, int*);
    HRESULT(STDMETHODCALLTYPE* get_VirtualKey)(ArgKlawisza*, UINT*);
    Slot get_KeyEventLParam, get_PhysicalKeyStatus, get_Handled;
    HRESULT(STDMETHODCALLTYPE* put_Handled)(ArgKlawisza*, BOOL);
  };
  const Tabela* t;
};
constexpr int KLAWISZ_WCISNIETY = 0;
constexpr int KLAWISZ_SYSTEMOWY_WCISNIETY = 2;
constexpr int FOKUS_PROGRAMOWY = 0;

#undef WV2_IUNKNOWN

// The handlers the module gives the runtime: each one's Invoke takes the
// sender (or the result of an operation) and the event's arguments.
constexpr IID IID_ZROBIONE_SRODOWISKO = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr IID IID_ZROBIONY_KONTROLER = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr IID IID_NA_WIADOMOSC = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
constexpr IID IID_NA_NAWIGACJE = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
constexpr IID IID_NA_NOWE_OKNO = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
constexpr IID IID_NA_AWARIE = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
constexpr IID IID_NA_POBIERANIE = {0xefedc989, 0xc396, 0x41ca, {0x83, 0xf7, 0x07, 0xf8, 0x45, 0xa5, 0x57, 0x24}};
constexpr IID IID_NA_KLAWISZ = {0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};

// The runtime's own entry point (EmbeddedBrowserWebView.dll), which creates
// the environment for the installed (Evergreen) runtime and reports it to
// the handler: (check for a running browser of the same data folder, the
// runtime's kind, the user data folder, options or null, the handler).
using UtworzSrodowisko = HRESULT(STDMETHODCALLTYPE*)(bool, int, PCWSTR, IUnknown*, IUnknown*);
constexpr const char* WEJSCIE_SRODOWISKA = "CreateWebViewEnvironmentWithOptionsInternal";
constexpr int SRODOWISKO_ZAINSTALOWANE = 0;

}  // namespace wv2

#endif
