// The platform on macOS, beside the shared POSIX part: `open` for the
// browser, the loader's record of the program's path, and AppKit reached
// through the Objective-C runtime for the Dock identity.
#include <dlfcn.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <objc/message.h>
#include <objc/runtime.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix.hpp"

namespace kalvon_core::platform {

std::string system_id() { return "darwin"; }

std::string system_name() { return "macOS"; }

const char* browser_opener() { return "open"; }

// macOS names only the calling thread, so no thread handle is passed and the name is not cut here.
void name_this_thread(const std::string& name) { pthread_setname_np(name.c_str()); }

// No single call closes a range here, so each number from `first` below `most_descriptors` is
// closed in turn; unopened numbers just fail.
void close_descriptors_from(int first, int most_descriptors) {
  for (int fd = first; fd < most_descriptors; ++fd) close(fd);
}

// The socket was made with SO_NOSIGPIPE (Asio sets it on every socket
// here), so a peer gone away fails the send instead of raising SIGPIPE.
long send_file_part(std::intptr_t socket, int fd, std::uint64_t offset, std::uint64_t count) {
  // One 64 KiB buffer per thread, made on its first call and kept, so threads never share it and
  // later calls allocate nothing.
  static thread_local std::vector<char> part(64 * 1024);
  // A count of 200000 reads 65536 bytes; a read that fails or finds nothing at `offset` ends the
  // answer with -1.
  const auto got = read_at(fd, part.data(), std::min<std::uint64_t>(count, part.size()), offset);
  if (got <= 0) return -1;
  // A partial send returns fewer bytes than were read; the caller's next offset makes the unsent
  // rest be read again.
  const auto n = ::send(static_cast<int>(socket), part.data(), static_cast<std::size_t>(got), 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return n;
}

// Without MSG_MORE, 0 leaves each send's flags as they were.
int more_follows_flag() { return 0; }

void keep_allocator_small() {}

// A null zone asks every malloc zone, and goal 0 asks for as much as each can release.
void return_free_memory() { malloc_zone_pressure_relief(nullptr, 0); }

std::filesystem::path executable_dir() {
  uint32_t size = 0;
  // With size 0 the call fails but stores the buffer size it needs, which the second call then
  // fills.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size);
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::filesystem::current_path();
  // Resolves links and dot parts so the folder is the real one.
  return std::filesystem::weakly_canonical(path.data()).parent_path();
}

namespace {

// objc_msgSend is cast to the exact signature for each arity, as each message needs.
id send(id target, const char* selector) {
  return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(target, sel_registerName(selector));
}

id send(id target, const char* selector, id argument) {
  return reinterpret_cast<id (*)(id, SEL, id)>(objc_msgSend)(target, sel_registerName(selector), argument);
}

id send(id target, const char* selector, id first, id second) {
  return reinterpret_cast<id (*)(id, SEL, id, id)>(objc_msgSend)(target, sel_registerName(selector), first, second);
}

id ns_string(const std::string& text) {
  return reinterpret_cast<id (*)(id, SEL, const char*)>(objc_msgSend)(
      reinterpret_cast<id>(objc_getClass("NSString")), sel_registerName("stringWithUTF8String:"), text.c_str());
}

// Throws when the class is unknown to the runtime, as AppKit's are before load() succeeds.
id klasa(const char* name) {
  Class c = objc_getClass(name);
  if (!c) throw std::runtime_error(std::string("brak klasy ") + name);
  return reinterpret_cast<id>(c);
}

class MacAppKit final : public AppKit {
 public:
  bool load() override {
    return dlopen("/System/Library/Frameworks/AppKit.framework/AppKit", RTLD_LAZY | RTLD_GLOBAL) != nullptr;
  }
  void* localized_info_dictionary() override {
    return send(send(klasa("NSBundle"), "mainBundle"), "localizedInfoDictionary");
  }
  void* info_dictionary() override { return send(send(klasa("NSBundle"), "mainBundle"), "infoDictionary"); }
  void set_value(void* dictionary, const std::string& key, const std::string& value) override {
    // The value comes before the key in setObject:forKey:.
    send(static_cast<id>(dictionary), "setObject:forKey:", ns_string(value), ns_string(key));
  }
  void* image_by_referencing_file(const std::string& path) override {
    return send(send(klasa("NSImage"), "alloc"), "initByReferencingFile:", ns_string(path));
  }
  void set_application_icon_image(void* image) override {
    send(send(klasa("NSApplication"), "sharedApplication"), "setApplicationIconImage:", static_cast<id>(image));
  }
};

}  // namespace

// Built once, on the first call.
AppKit& appkit() {
  static MacAppKit kit;
  return kit;
}

}  // namespace kalvon_core::platform
