// The X server under the end-to-end tests: where the program's window is, and real input to
// it (the pointer and the keyboard, as a trader's hands give it). Include it after every other
// header: Xlib's macros (None, Bool, Status) would break them.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace larkspan_e2e {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

inline DisplayPtr open_display() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("cannot open the X display");
  return display;
}

// The root position of the program's window (the top-level window titled "larkspan v…").
inline std::pair<int, int> window_origin() {
  DisplayPtr d = open_display();
  Window root = DefaultRootWindow(d.get()), parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::pair<int, int> origin{-1, -1};
  if (XQueryTree(d.get(), root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      XTextProperty name{};
      XWindowAttributes attributes{};
      if (XGetWMName(d.get(), children[i], &name) && name.value) {
        const std::string title(reinterpret_cast<const char*>(name.value), name.nitems);
        XFree(name.value);
        if (title.starts_with("larkspan v") && XGetWindowAttributes(d.get(), children[i], &attributes) &&
            attributes.map_state == IsViewable)
          origin = {attributes.x, attributes.y};
      }
    }
    if (children) XFree(children);
  }
  if (origin.first < 0) throw std::runtime_error("the program's window is not on the display");
  return origin;
}

// A press and release of the left button at a point of the page, as the mouse does it.
inline void click_at(int x, int y) {
  auto [left, top] = window_origin();
  DisplayPtr d = open_display();
  XTestFakeMotionEvent(d.get(), -1, left + x, top + y, 0);
  XTestFakeButtonEvent(d.get(), 1, True, 0);
  XTestFakeButtonEvent(d.get(), 1, False, 30);
  XSync(d.get(), False);
}

// Turns of the mouse wheel at a point of the page, `between` apart: down (away from the
// trader) or up, as the X server's buttons 5 and 4 say them.
inline void wheel_at(int x, int y, int turns, bool down, std::chrono::milliseconds between) {
  auto [left, top] = window_origin();
  DisplayPtr d = open_display();
  XTestFakeMotionEvent(d.get(), -1, left + x, top + y, 0);
  for (int i = 0; i < turns; ++i) {
    XTestFakeButtonEvent(d.get(), down ? 5 : 4, True, 0);
    XTestFakeButtonEvent(d.get(), down ? 5 : 4, False, 0);
    XSync(d.get(), False);
    std::this_thread::sleep_for(between);
  }
}

// The key held down on the keyboard for `held`, with the pointer over the page so that the
// window has the keyboard (no window manager: the focus follows the pointer).
inline void hold_key(KeySym key, std::chrono::milliseconds held) {
  auto [left, top] = window_origin();
  DisplayPtr d = open_display();
  XTestFakeMotionEvent(d.get(), -1, left + 5, top + 5, 0);
  const KeyCode code = XKeysymToKeycode(d.get(), key);
  XTestFakeKeyEvent(d.get(), code, True, 0);
  XSync(d.get(), False);
  std::this_thread::sleep_for(held);
  XTestFakeKeyEvent(d.get(), code, False, 0);
  XSync(d.get(), False);
}

}  // namespace larkspan_e2e
