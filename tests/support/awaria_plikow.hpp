// Makes one file operation of kalvon_core::file_ops fail as a full disk,
// missing rights or a broken disk would, counted from the moment the object
// is made: the way to show that an operation loses nothing whichever of its
// steps fails. A failing write or copy leaves part of its file behind, as a
// full disk does. The real operations come back when the object goes.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_ops_internal.hpp"

namespace kalvon_test {

class AwariaPlikow {
 public:
  // Fails the `ktora`-th operation (from 1) with `blad`; 0 fails none and
  // only counts.
  explicit AwariaPlikow(std::size_t ktora = 0, std::errc blad = std::errc::no_space_on_device)
      : ktora_(ktora), blad_(std::make_error_code(blad)) {
    namespace fs = std::filesystem;
    const auto real = kalvon_core::platform::real_file_ops();
    auto& ops = kalvon_core::platform::file_ops();
    ops.rename = [this, real](const fs::path& z, const fs::path& na, std::error_code& e) {
      if (!zawiedz("rename", e)) real.rename(z, na, e);
    };
    ops.remove = [this, real](const fs::path& plik, std::error_code& e) {
      return !zawiedz("remove", e) && real.remove(plik, e);
    };
    ops.copy = [this, real](const fs::path& z, const fs::path& na, std::error_code& e) {
      if (!zawiedz("copy", e)) return real.copy(z, na, e);
      std::error_code ignored;
      real.write(na, "", ignored);
    };
    ops.write = [this, real](const fs::path& plik, std::string_view dane, std::error_code& e) {
      if (!zawiedz("write", e)) return real.write(plik, dane, e);
      std::error_code ignored;
      real.write(plik, dane.substr(0, dane.size() / 2), ignored);
    };
    ops.sync = [this, real](const fs::path& plik, std::error_code& e) {
      if (!zawiedz("sync", e)) real.sync(plik, e);
    };
  }
  ~AwariaPlikow() { kalvon_core::platform::file_ops() = kalvon_core::platform::real_file_ops(); }
  AwariaPlikow(const AwariaPlikow&) = delete;
  AwariaPlikow& operator=(const AwariaPlikow&) = delete;

  // The operations seen so far, in order ("rename", "write"...).
  std::vector<std::string> kroki() const {
    std::lock_guard lock(mutex_);
    return kroki_;
  }
  // The operation that failed ("" while none has).
  std::string zawiodla() const {
    std::lock_guard lock(mutex_);
    return ktora_ > 0 && ktora_ <= kroki_.size() ? kroki_[ktora_ - 1] : "";
  }

 private:
  bool zawiedz(const char* krok, std::error_code& e) {
    std::lock_guard lock(mutex_);
    kroki_.push_back(krok);
    if (kroki_.size() != ktora_) return false;
    e = blad_;
    return true;
  }

  const std::size_t ktora_;
  const std::error_code blad_;
  mutable std::mutex mutex_;
  std::vector<std::string> kroki_;
};

}  // namespace kalvon_test
