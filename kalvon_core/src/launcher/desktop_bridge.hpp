// The desktop bridge: what the page in the native window can ask of the
// system (save and open dialogs, the browser, the file manager), the
// Downloads-folder rule, and the Polish sentences for a failed download and
// a failed write.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvon_core/json.hpp"

namespace kalvon_core::lokalny_klient {
class Przerwanie;
}

namespace kalvon_core::desktop_shell {

// The kinds of file dialog.
enum class RodzajOkna { SAVE, OPEN, FOLDER };
// "SAVE", "OPEN" or "FOLDER" as the dialog kind; std::invalid_argument for
// any other name.
RodzajOkna _dialog_kind(const std::string& kind);

// What the bridge asks of the window: one file dialog.
struct ProsbaOkna {
  RodzajOkna rodzaj = RodzajOkna::SAVE;
  std::string nazwa;                // suggested file name (save dialogs)
  std::string folder;               // start folder; empty: the toolkit's choice
  std::vector<std::string> filtry;  // file-type filters, handed on unchanged
  bool wiele = false;               // open dialogs: several files
};
// A dialog's answer: nothing when cancelled, else one path or a list.
using WynikOkna = std::variant<std::monostate, std::string, std::vector<std::string>>;

// The window as the bridge sees it. The native window implements it; its
// dialogs run on the GUI thread, while the caller (a bridge worker) waits.
class OknoDialogow {
 public:
  virtual ~OknoDialogow() = default;
  virtual WynikOkna create_file_dialog(const ProsbaOkna& prosba) = 0;
};

// A bridge failure told to the page: what() is exactly one Polish sentence.
class BladMostu : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bridge object handed to the page. Methods that open a dialog answer as
// if cancelled until the window reference is set.
class Api {
 public:
  Api();
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The window the dialogs belong to; set once by the native window before
  // its GUI loop starts, never changed afterwards.
  OknoDialogow* _window = nullptr;

  // version, data_dir, platform, desktop, product, name, in this order.
  json app_info() const;
  // Opens `target` (a server path gets the own address in front) in the
  // browser. Always true.
  bool open_external(const std::string& target) const;
  // Copies output/`name` (backups/`name` for kind "backups") to a place
  // chosen in a save dialog; the destination, or nothing.
  std::optional<std::string> save_output(const std::string& name, const std::string& kind = "output") const;
  // Streams the own server's answer for `href` to a place chosen in a save
  // dialog; the destination, or nothing. The body is fetched while the
  // dialog is open, and a file chosen for replacing changes only when the
  // whole new one is there (so does save_output's).
  std::optional<std::string> save_url(const json& href) const;
  // Shows the folder `path` (the output folder when empty) in the file
  // manager; false when that could not be started.
  bool reveal(const std::string& path = "") const;
  std::optional<std::string> pick_folder() const;
  std::optional<std::string> pick_file(const json& patterns = nullptr) const;
  std::vector<std::string> pick_files(const json& patterns = nullptr) const;
  std::optional<std::string> save_path(const std::string& filename = "wynik.pdf") const;

  // Cuts off every save_url that waits on the server, and every later one,
  // leaving no partial file: the window is closing.
  void przerwij_pobierania();

 private:
  std::unique_ptr<lokalny_klient::Przerwanie> przerwanie_;
};

// The page's way in: calls `method` of `api` with the JSON array `args`.
// A result, or the one Polish sentence the page shows. Wrong methods and
// arguments are Polish sentences too; an unforeseen failure gets a general
// sentence and its technical text goes to the launcher log. Never throws.
struct WynikMostu {
  bool ok = false;
  json wartosc;          // the method's result when ok
  std::string komunikat; // the Polish sentence otherwise
};
WynikMostu wywolaj(const Api& api, const std::string& method, const json& args);

// The folder every save dialog opens in: the user's Downloads folder when it
// exists, else "" for the toolkit's choice.
std::string folder_pobranych();

// Removes the downloads that a killed program left half-saved in the
// support folder's "pobierane". Failures are ignored.
void usun_porzucone_pobrania();

// The Polish sentence for an error answer of the own server: its non-blank
// `detail`, else a general one.
std::string _tresc_bledu_http(std::string_view body);
// The Polish sentence for an operating-system failure met while writing the
// destination `dst`.
std::string _blad_zapisu(const std::exception& e, const std::string& dst);

}  // namespace kalvon_core::desktop_shell
