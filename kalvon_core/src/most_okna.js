// The page's side of the desktop bridge, injected by the native window before
// any script of the page runs. The launcher calls this function with the
// tool's own origin; pages of any other origin get no window.kalvon.
(function (zrodlo) {
  "use strict";
  if (window.location.origin !== zrodlo) return;
  const kanal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kalvon;
  if (!kanal) return;

  // One call: the answer is {ok: true, wartosc} or {ok: false, komunikat},
  // the Polish sentence the interface shows.
  function wywolaj(method, args) {
    return kanal.postMessage(JSON.stringify({ method: method, args: args })).then(function (odpowiedz) {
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
