// The bottom of the launcher: its state, the tool's folders and the
// environment prepared for the hosted application (with the one-time move of
// the earlier data folder), the launcher log, the description of a failure
// for log lines, and the small state files in the support folder.
#include "launcher/desktop_state.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kalvon_core/file_ops.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "platform/platform.hpp"
#include "tekst.hpp"

namespace fs = std::filesystem;

namespace kalvon_core::desktop_shell {
namespace {

// Copies the folder `from` to `to` with file times and permissions. Throws
// std::filesystem::filesystem_error on the first failure.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::permissions(to, fs::status(from).permissions());
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), target);
    } else if (entry.is_directory()) {
      fs::create_directories(target);
      fs::permissions(target, entry.status().permissions());
    } else {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      fs::permissions(target, entry.status().permissions());
      fs::last_write_time(target, entry.last_write_time());
    }
  }
  // Folder times last: filling a folder changes its time.
  for (const auto& entry : fs::recursive_directory_iterator(from))
    if (entry.is_directory() && !entry.is_symlink())
      fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
  fs::last_write_time(to, fs::last_write_time(from));
}

// Appends `line` and a line feed to the file `sciezka` in one unbuffered
// write, so that lines of different threads never mix. A failure loses it.
void dopisz_linie(const std::string& sciezka, const std::string& line) {
  std::FILE* file = platform::open_file(utf8_path(sciezka), "ab");
  if (!file) return;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), file);
  std::fclose(file);
}

std::string czas_lokalny() { return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr))); }

}  // namespace

// Data kept in the code folder by earlier versions moves to the data folder
// once; the old folder is renamed rather than deleted, so nothing is lost if
// the copy was incomplete.
void przenies_dawne_dane(const fs::path& dawne, const fs::path& data) {
  std::error_code ec;
  if (fs::is_directory(data, ec) || !fs::is_directory(dawne, ec)) return;
  if (fs::absolute(dawne, ec) == fs::absolute(data, ec)) return;
  try {
    copy_folder(dawne, data);
    fs::rename(dawne, fs::path(dawne).concat(".przeniesione"));
  } catch (const fs::filesystem_error&) {
    // What was copied stays; the earlier folder stays where it was.
  }
}

Stan& stan() {
  static Stan s;
  return s;
}

const product::Product& produkt() {
  if (!stan()._PRODUCT) throw std::runtime_error("desktop_shell.main(): brak produktu");
  return *stan()._PRODUCT;
}

std::string base_dir() {
  if (packaged_build()) return utf8_text(executable_dir());
  return KALVON_CORE_SOURCE_DIR;
}

std::string support_dir() {
  std::string dir = produkt().support_dir();
  fs::create_directories(utf8_path(dir));
  return dir;
}

std::string log_path() { return produkt().log_path(); }

std::string url() { return fmt::format("http://127.0.0.1:{}", stan().PORT); }

std::string local_version() { return stan()._VERSION; }

bool obroc_dziennik(const std::string& sciezka, std::uintmax_t maks) {
  std::error_code ec;
  const auto size = fs::file_size(utf8_path(sciezka), ec);
  if (ec || size <= maks) return false;
  fs::rename(utf8_path(sciezka), utf8_path(sciezka + ".1"), ec);
  return !ec;
}

bool ogranicz_dziennik_w_trakcie(const std::string& sciezka, std::string& poprzedni_obrot, std::uintmax_t maks) {
  if (!obroc_dziennik(sciezka, maks)) return false;
  const std::string teraz = czas_lokalny();
  const std::string limit = fmt::format("{:g} MiB", static_cast<double>(maks) / (1024 * 1024));
  // The copy just replaced held this run's records when this run made it:
  // they are gone, and whoever reads the log must learn that here.
  dopisz_linie(sciezka, poprzedni_obrot.empty()
                            ? fmt::format("Dziennik przekroczył {} w czasie pracy programu: wcześniejsze zapisy są "
                                          "w pliku {}.1.",
                                          limit, sciezka)
                            : fmt::format("Dziennik znów przekroczył {} w czasie pracy programu: zapisy od {} są w "
                                          "pliku {}.1, a wcześniejsze zapisy tej pracy programu usunięto, żeby "
                                          "dziennik nie zajął dysku.",
                                          limit, poprzedni_obrot, sciezka));
  poprzedni_obrot = teraz;
  return true;
}

void _log(const std::string& msg) {
  try {
    dopisz_linie(log_path(), std::string(przytnij_koniec(msg)));
  } catch (const std::exception&) {
    // The line is lost; logging never stops the program.
  }
}

void setup_env() {
  const auto& p = produkt();
  platform::set_env("KALVON_LAUNCHER", "1");
  const fs::path support = utf8_path(support_dir());
  if (p.env("DATA").empty()) platform::set_env(p.env_name("DATA"), utf8_text(support / "data"));
  // The working folder becomes the code folder below: a data folder given
  // relative to the folder the program was started in must keep naming it.
  const fs::path data = fs::absolute(utf8_path(p.env("DATA")));
  platform::set_env(p.env_name("DATA"), utf8_text(data));
  przenies_dawne_dane(utf8_path(base_dir()) / "data", data);
  fs::create_directories(data);
  // The flag as this start finds it decides: the data store brings it in
  // line with a change of the settings, which thus takes effect at the next
  // start.
  std::error_code ec;
  if (stan().HOST.empty()) stan().HOST = fs::exists(data / "lan_enabled", ec) ? "0.0.0.0" : "127.0.0.1";
  platform::set_env(p.env_name("HOST"), stan().HOST);
  platform::set_env(p.env_name("PORT"), std::to_string(stan().PORT));
  fs::current_path(utf8_path(base_dir()), ec);
}

std::string opisz_blad(std::exception_ptr failure) {
  if (!failure) return "brak szczegółów (serwer nie odpowiedział, np. port zajął inny program)";
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    if (e.code().category() != std::system_category()) return fmt::format("{}: {}", nazwa_typu(typeid(e)), e.what());
    // The runtime's own text for the code ends the message; on Windows it
    // knows none ("Unknown error"), so the system's text and number take its
    // place there and everywhere.
    std::string_view what = e.what();
    const std::string own_text = ": " + e.code().message();
    if (what.ends_with(own_text)) what.remove_suffix(own_text.size());
    return fmt::format("{}: {}: {} (błąd systemu {})", nazwa_typu(typeid(e)), what,
                       platform::system_error_text(e.code().value()), e.code().value());
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", nazwa_typu(typeid(e)), e.what());
  } catch (...) {
    const auto* type = abi::__cxa_current_exception_type();
    return type ? nazwa_typu(*type) : "nieznany błąd";
  }
}

// --- State files

void zapisz_plik_stanu(const std::string& sciezka, std::string_view tresc) {
  const fs::path cel = utf8_path(sciezka);
  const fs::path nowy = utf8_path(sciezka + ".nowy");
  try {
    {
      std::FILE* out = platform::open_file(nowy, "wb");
      if (!out) throw std::runtime_error("nie można zapisać pliku " + utf8_text(nowy));
      const bool zapisano = std::fwrite(tresc.data(), 1, tresc.size(), out) == tresc.size();
      if (std::fclose(out) != 0 || !zapisano) throw std::runtime_error("nie można zapisać pliku " + utf8_text(nowy));
    }
    file_ops::rename(nowy, cel);
  } catch (...) {
    std::error_code ignored;
    file_ops::remove(nowy, ignored);
    throw;
  }
}

void usun_plik_stanu(const std::string& sciezka) {
  try {
    std::error_code ignored;
    file_ops::remove(utf8_path(sciezka), ignored);
  } catch (const std::exception&) {
  }
}

}  // namespace kalvon_core::desktop_shell
