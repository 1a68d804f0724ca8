// The page's side of the desktop bridge, injected by the native window before
// any script of the page runs, into the top frame only. The launcher calls
// this function with the tool's own origin and the key of this run of the
// window: pages of any other origin get no window.kalvon, and a call without
// the key (from a frame, which reaches the window's channel too) is refused.
(function (zrodlo, klucz) {
  "use strict";
  if (window.top !== window || window.location.origin !== zrodlo) return;
  const naTekst = JSON.stringify;
  const zTekstu = JSON.parse;
  // Taken before the page's own scripts could replace them.
  const wyslij = kanalWebKit() || kanalWebView2();
  if (!wyslij) return;

  // WebKit (Linux): a call's promise is settled with the window's answer.
  function kanalWebKit() {
    const kanal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kalvon;
    return kanal ? kanal.postMessage.bind(kanal) : null;
  }

  // WebView2 (Windows): messages go each way on their own, so a call goes as
  // "{its number}:{its text}" and its answer comes back as
  // "{the same number}:{the answer's text}".
  function kanalWebView2() {
    const kanal = window.chrome && window.chrome.webview;
    if (!kanal) return null;
    const wyslijTekst = kanal.postMessage.bind(kanal);
    const czekajace = new Map();
    let numer = 0;
    kanal.addEventListener("message", function (zdarzenie) {
      const tekst = zdarzenie.data;
      if (typeof tekst !== "string") return;
      const dwukropek = tekst.indexOf(":");
      const nr = tekst.slice(0, dwukropek);
      const rozstrzygnij = czekajace.get(nr);
      if (dwukropek < 1 || !rozstrzygnij) return;
      czekajace.delete(nr);
      rozstrzygnij(tekst.slice(dwukropek + 1));
    });
    return function (tekst) {
      const nr = String(++numer);
      return new Promise(function (rozstrzygnij) {
        czekajace.set(nr, rozstrzygnij);
        wyslijTekst(nr + ":" + tekst);
      });
    };
  }

  // One call: the answer is the JSON text of {ok: true, wartosc} or
  // {ok: false, komunikat}, the Polish sentence the interface shows. Text,
  // so that maps keep the order of their keys.
  function wywolaj(method, args) {
    return wyslij(naTekst({ method: method, args: args, klucz: klucz })).then(function (tekst) {
      const odpowiedz = typeof tekst === "string" ? zTekstu(tekst) : null;
      if (odpowiedz && odpowiedz.ok) return odpowiedz.wartosc;
      throw new Error(odpowiedz && odpowiedz.komunikat ? odpowiedz.komunikat : "");
    });
  }

  const metody = ["app_info", "open_external", "save_output", "save_url", "reveal",
                  "pick_folder", "pick_file", "pick_files", "save_path"];
  const api = {};
  metody.forEach(function (method) {
    api[method] = function () { return wywolaj(method, Array.prototype.slice.call(arguments)); };
  });
  Object.defineProperty(window, "kalvon", {
    value: Object.freeze({ api: Object.freeze(api) }),
    enumerable: true,
  });
})
