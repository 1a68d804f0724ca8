// A virtual X screen (Xvfb, 1920x1080) for the length of a window test, and
// what a test does on it: find a window by its title, look at its pixels,
// class and icon, close it as a user would, and type into it through xdotool.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kalvon_test {

class Xvfb {
 public:
  // Xvfb picks a free display number itself and tells it through a pipe.
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its output goes nowhere: an Xvfb left behind must not hold the test's pipes open.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("Xvfb cannot be started");
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display");
    display_ = ":" + number;
    x_ = XOpenDisplay(display_.c_str());
    if (!x_) throw std::runtime_error("cannot open " + display_);
    // Windows come and go while they are looked at; Xlib's default answer
    // to a vanished window is to end the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // On a busy machine a key released late would repeat in typed text.
    XAutoRepeatOff(x_);
    XFlush(x_);
  }
  ~Xvfb() {
    if (x_) XCloseDisplay(x_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // A shown top-level window whose title is `title`, once one appears within `wait`.
  std::optional<Window> find(const std::string& title, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    do {
      Window root, parent, *children = nullptr;
      unsigned count = 0;
      std::optional<Window> found;
      if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
          char* name = nullptr;
          XWindowAttributes attributes;
          if (XGetWindowAttributes(x_, children[i], &attributes) && attributes.map_state == IsViewable &&
              XFetchName(x_, children[i], &name) && name) {
            if (title == name) found = children[i];
          }
          if (name) XFree(name);
        }
        if (children) XFree(children);
      }
      if (found) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // The window's pixels as 0xRRGGBB, row after row; empty when it is not shown.
  struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
  };
  Image image(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x_, window, &attributes) || attributes.map_state != IsViewable) return {};
    XImage* image = XGetImage(x_, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return {};
    Image out{attributes.width, attributes.height, {}};
    out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x)
        out.pixels.push_back(image->bits_per_pixel == 32
                                 ? reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line)[x] & 0xffffff
                                 : XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return out;
  }

  // How many different colours the window shows from row `top` down: 1 for a blank window.
  std::size_t colours(Window window, int top = 0) {
    const Image shown = image(window);
    std::set<std::uint32_t> seen;
    for (int y = top; y < shown.height; y += 3)
      for (int x = 0; x < shown.width; x += 3) seen.insert(shown.pixels[static_cast<std::size_t>(y) * shown.width + x]);
    return seen.size();
  }

  // The window's class as a task bar reads it: WM_CLASS's instance name and
  // class name.
  std::pair<std::string, std::string> wm_class(Window window) {
    XClassHint hint{};
    if (!XGetClassHint(x_, window, &hint)) return {};
    std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  // Whether the window gives the task bar an icon of its own (_NET_WM_ICON).
  bool has_icon(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(x_, "_NET_WM_ICON", False);
    const bool ok = XGetWindowProperty(x_, window, icon, 0, 2, False, AnyPropertyType, &type, &format, &items,
                                       &left, &data) == Success &&
                    items == 2;
    if (data) XFree(data);
    return ok;
  }

  // The names in the window's _NET_WM_STATE (e.g. "_NET_WM_STATE_MAXIMIZED_VERT").
  std::vector<std::string> wm_state(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(x_, window, XInternAtom(x_, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                           &items, &left, &data) == Success &&
        data) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        char* name = XGetAtomName(x_, atoms[i]);
        if (name) names.emplace_back(name);
        if (name) XFree(name);
      }
    }
    if (data) XFree(data);
    return names;
  }

  // Where the window is on the screen and its size: x, y, width, height.
  std::array<int, 4> geometry(Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x_, window, &attributes)) return {};
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }

  // Asks the window to close, as its title bar's close button does.
  void close(Window window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, window, False, NoEventMask, &e);
    XFlush(x_);
  }

  // Runs xdotool with `args` on this screen; true when it ended with 0.
  bool xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"DISPLAY=" + display_};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  Display* x_ = nullptr;
};

}  // namespace kalvon_test
