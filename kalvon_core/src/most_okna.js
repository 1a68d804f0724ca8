// The page's side of the desktop bridge, injected by the native window before
// any script of the page runs, into the top frame only. The launcher calls
// this function with the tool's own origin and the key of this run of the
// window: pages of any other origin get no window.kalvon, and a call without
// the key (from a frame, which reaches the window's channel too) is refused.
(function (zrodlo, klucz) {
  "use strict";
  if (window.top !== window || window.location.origin !== zrodlo) return;
  const kanal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kalvon;
  if (!kanal) return;
  // Taken before the page's own scripts could replace them.
  const wyslij = kanal.postMessage.bind(kanal);
  const naTekst = JSON.stringify;
  const zTekstu = JSON.parse;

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
