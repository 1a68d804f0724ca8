// Forced into every source of the Windows build (cmake/windows.cmake).
//
// On Windows std::filesystem::path reads narrow text in the C runtime's code
// page, not as UTF-8: a path made from a std::string holding "Łódź" names
// another folder, which is then created beside the real one. Our text is
// UTF-8, so it becomes a path only through utf8_path. Here every other way
// from a std::string, std::string_view or char pointer to a path (a
// constructor, an argument of type path, operator/, /=, +=) fails to compile.
// String literals stay allowed: the names we spell in code are ASCII.
//
// This marks the sources the standard library takes as paths, which only
// libstdc++'s own names can do; it is checked by the Windows build alone,
// which is where the conversion goes wrong.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#if !defined(__GLIBCXX__) || !defined(_GLIBCXX_FILESYSTEM_IS_WINDOWS)
#error "straz_sciezek.hpp knows only libstdc++ on Windows (mingw-w64)"
#endif

namespace std::filesystem {
_GLIBCXX_BEGIN_NAMESPACE_CXX11
namespace __detail {
template <>
inline constexpr bool __is_path_src<std::string> = false;
template <>
inline constexpr bool __is_path_src<std::string_view> = false;
template <>
inline constexpr bool __is_path_src<char*> = false;
template <>
inline constexpr bool __is_path_src<const char*> = false;
}  // namespace __detail
_GLIBCXX_END_NAMESPACE_CXX11
}  // namespace std::filesystem
