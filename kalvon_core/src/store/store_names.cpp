// Safe file names: names from users cleaned for every file system, device
// names Windows reserves kept out, bare names that cannot leave their
// folder, and time stamps for result files that no output entry uses yet.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>

#include "kalvon_core/store.hpp"
#include "kalvon_core/utf8_paths.hpp"
#include "tekst.hpp"

namespace kalvon_core::store {

namespace fs = std::filesystem;

namespace {

// Names Windows keeps for devices; it refuses them with any extension too,
// and takes the superscript digits one to three for the digits themselves.
constexpr std::array<std::string_view, 28> ZASTRZEZONE_WINDOWS = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "COM¹",
    "COM²", "COM³", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT¹", "LPT²", "LPT³"};

// A byte that is not part of valid UTF-8 is outside every class.
constexpr char32_t INVALID = NOT_UTF8;
constexpr char32_t EN_DASH = 0x2013;

std::u32string decode(std::string_view text) {
  std::u32string result;
  for_each_utf8_char(text, [&result](char32_t code, std::string_view) { result += code; });
  return result;
}

std::string encode(std::u32string_view text) {
  std::string result;
  for (char32_t code : text) {
    utf8proc_uint8_t buffer[4];
    const auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code), buffer);
    result.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return result;
}

// Letters of every script, digits and other numbers, "_", and the
// punctuation file names commonly carry: "-", "–", ".", "(", ")" and space.
// Combining marks stay outside, even after a letter.
bool allowed_in_name(char32_t code) {
  if (code == INVALID) return false;
  if (code == U'_' || code == U'-' || code == EN_DASH || code == U'.' || code == U'(' || code == U')' ||
      code == U' ')
    return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(code))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::u32string_view strip(std::u32string_view text, std::u32string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::u32string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// Every run of two or more `c` becomes one.
std::u32string squeeze(std::u32string_view text, char32_t c) {
  std::u32string result;
  for (char32_t code : text) {
    if (code == c && !result.empty() && result.back() == c) continue;
    result += code;
  }
  return result;
}

// Spaces next to an underscore mean the underscore stood for something that
// was between words: " _" and "_ " (any number of spaces) become one space.
// Scanned from the left, the space-first form tried first, without overlap.
std::u32string merge_space_underscore(std::u32string_view text) {
  std::u32string result;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == U' ') {
      std::size_t end = i;
      while (end < text.size() && text[end] == U' ') ++end;
      if (end < text.size() && text[end] == U'_') {
        result += U' ';
        i = end + 1;
      } else {
        result.append(text.substr(i, end - i));
        i = end;
      }
    } else if (text[i] == U'_' && i + 1 < text.size() && text[i + 1] == U' ') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] == U' ') ++end;
      result += U' ';
      i = end;
    } else {
      result += text[i++];
    }
  }
  return result;
}

// White space in the Unicode sense: space separators and the characters
// whose bidirectional class is white space, paragraph or segment separator
// (tabs, line breaks, U+00A0, U+3000, ...).
bool white_space(char32_t code) {
  if (code == INVALID) return false;
  const utf8proc_property_t* property = utf8proc_get_property(static_cast<utf8proc_int32_t>(code));
  return property->category == UTF8PROC_CATEGORY_ZS || property->bidi_class == UTF8PROC_BIDI_CLASS_WS ||
         property->bidi_class == UTF8PROC_BIDI_CLASS_B || property->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && white_space(text.back())) text.remove_suffix(1);
  return text;
}

bool reserved_by_windows(std::string_view core) {
  const std::u32string decoded = decode(core);
  if (decoded.find(INVALID) != std::u32string::npos) return false;
  std::string upper = encode(trim_white_space(decoded));
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return std::find(ZASTRZEZONE_WINDOWS.begin(), ZASTRZEZONE_WINDOWS.end(), upper) != ZASTRZEZONE_WINDOWS.end();
}

}  // namespace

std::string safe_name(std::string_view s, std::size_t max_len, std::string_view fallback) {
  std::u32string cleaned;
  bool in_outside_run = false;
  for (char32_t code : decode(s)) {
    const bool allowed = allowed_in_name(code);
    if (allowed) cleaned += code;
    else if (!in_outside_run) cleaned += U'_';
    in_outside_run = !allowed;
  }
  std::u32string name = squeeze(strip(cleaned, U" ._"), U'_');
  name = squeeze(merge_space_underscore(name), U' ');
  const std::u32string_view cut = strip(std::u32string_view(name).substr(0, max_len), U" .");
  // The "_" of a reserved name comes after the cut and may pass the limit by
  // one: cutting again would take the end of the extension ("CON_.pd").
  return bez_zastrzezonych(cut.empty() ? fallback : std::string_view(encode(cut)));
}

std::string bez_zastrzezonych(std::string_view nazwa) {
  const auto dot = nazwa.find('.');
  const std::string_view core = nazwa.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : nazwa.substr(dot + 1);
  if (!reserved_by_windows(core)) return std::string(nazwa);
  std::string result = std::string(core) + "_";
  if (!rest.empty()) result += "." + std::string(rest);
  return result;
}

namespace {

// Characters that are not shown but change what a person sees or where a
// line ends: controls, line and paragraph separators, and the controls of
// the bidirectional algorithm.
bool hidden_control(char32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 || code == 0x061C ||
         code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string nazwa_wyswietlana(std::string_view nazwa) {
  std::string result;
  bool in_run = false;
  for_each_utf8_char(nazwa, [&](char32_t code, std::string_view bytes) {
    // A byte that is no UTF-8 is left to whoever reads the name, as before.
    const bool hidden = code != NOT_UTF8 && hidden_control(code);
    if (!hidden) result += bytes;
    else if (!in_run) result += '_';
    in_run = hidden;
  });
  return result;
}

std::string sama_nazwa(std::string_view name, System system) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  // The system reads a name only up to a NUL: "..\0x" would be "..".
  std::replace(path.begin(), path.end(), '\0', '_');
  std::string_view component = path;
  const auto slash = component.rfind('/');
  if (slash != std::string_view::npos) component.remove_prefix(slash + 1);
  if (system == System::Windows) {
    // Windows reads "C:y.pdf" as y.pdf on drive C, and a name that kept any
    // drive prefix would replace the folder it is joined to.
    while (component.size() >= 2 && component[1] == ':') component.remove_prefix(2);
    // It also drops the dots and spaces that end a name: "..." names the
    // folder itself.
    if (component.find_first_not_of(". ") == std::string_view::npos) return "_";
  }
  if (component.empty() || component == "." || component == "..") return "_";
  return std::string(component);
}

std::string output_path(std::string_view name) {
  return utf8_text(utf8_path(output_dir()) / utf8_path(sama_nazwa(name)));
}

std::recursive_mutex& _lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string unique_stamp(std::string_view prefix, std::string_view ext) {
  const std::string base = fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr)));
  const fs::path folder = utf8_path(output_dir());
  const std::lock_guard guard(_lock());
  std::string stamp = base;
  for (int counter = 2;; ++counter) {
    std::error_code error;
    // An entry of any kind counts, a dangling link too: a file made under its
    // name would be written through the link.
    const auto status = fs::symlink_status(folder / utf8_path(fmt::format("{}{}{}", prefix, stamp, ext)), error);
    if (!fs::exists(status)) return stamp;
    stamp = fmt::format("{}-{}", base, counter);
  }
}

}  // namespace kalvon_core::store
