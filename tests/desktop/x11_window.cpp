// For the desktop tests: finds the main window of a process on the X display
// and closes it the way a window manager does, or tells whether it is mapped.
//
//   x11_window PID state   prints "viewable", "unmapped" or "unviewable"
//   x11_window PID close   sends WM_DELETE_WINDOW (the title-bar close button)
//
// The main window is the largest top-level window whose _NET_WM_PID is PID
// and which takes WM_DELETE_WINDOW. Exit code 2 when there is none.
//
// Keys (the PID is not used):
//   x11_window 0 press KEY [MODIFIER...]   presses and releases KEY (an X keysym
//                                         name) with the modifiers held, through XTest
//   x11_window 0 hold KEY [MODIFIER...]    takes the key grab on the root window as
//                                         another application would, prints "held",
//                                         and keeps it until its standard input ends
// MODIFIER: shift, control, alt, super.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool has_pid(Display* d, Window w, unsigned long pid) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success ||
        !data)
        return false;
    bool match = type == XA_CARDINAL && format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(data) == pid;
    XFree(data);
    return match;
}

bool takes_delete(Display* d, Window w) {
    Atom* protocols = nullptr;
    int n = 0;
    if (!XGetWMProtocols(d, w, &protocols, &n)) return false;
    Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    bool found = false;
    for (int i = 0; i < n; ++i) found = found || protocols[i] == wm_delete;
    XFree(protocols);
    return found;
}

Window find_main(Display* d, unsigned long pid) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    Window best = 0;
    long best_area = -1;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.override_redirect) continue;
        if (!has_pid(d, children[i], pid) || !takes_delete(d, children[i])) continue;
        long area = static_cast<long>(a.width) * a.height;
        if (area > best_area) best = children[i], best_area = area;
    }
    if (children) XFree(children);
    return best;
}

}  // namespace

// --- key verbs ----------------------------------------------------------------
namespace keys {

struct Modifier {
    const char* name;
    unsigned mask;
    KeySym key;
};
const Modifier kModifiers[] = {
    {"shift", ShiftMask, XK_Shift_L},
    {"control", ControlMask, XK_Control_L},
    {"alt", Mod1Mask, XK_Alt_L},
    {"super", Mod4Mask, XK_Super_L},
};

const Modifier* modifier(const char* name) {
    for (const auto& m : kModifiers)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

bool is_verb(const char* verb) { return std::strcmp(verb, "press") == 0 || std::strcmp(verb, "hold") == 0; }

int run(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s 0 press|hold KEY [MODIFIER...]\n", argv[0]);
        return 64;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    KeySym sym = XStringToKeysym(argv[3]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) {
        std::fprintf(stderr, "no key %s on this keyboard\n", argv[3]);
        return 1;
    }
    std::vector<const Modifier*> mods;
    for (int i = 4; i < argc; ++i) {
        const Modifier* m = modifier(argv[i]);
        if (!m) {
            std::fprintf(stderr, "unknown modifier %s\n", argv[i]);
            return 64;
        }
        mods.push_back(m);
    }
    int rc = 0;
    if (std::strcmp(argv[2], "press") == 0) {
        int event, error, major, minor;
        if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
            std::fprintf(stderr, "the X server has no XTest\n");
            return 1;
        }
        for (auto* m : mods) XTestFakeKeyEvent(d, XKeysymToKeycode(d, m->key), True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        for (auto it = mods.rbegin(); it != mods.rend(); ++it)
            XTestFakeKeyEvent(d, XKeysymToKeycode(d, (*it)->key), False, CurrentTime);
        XSync(d, False);
    } else {
        unsigned mask = 0;
        for (auto* m : mods) mask |= m->mask;
        XGrabKey(d, code, mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
        XSync(d, False);
        std::puts("held");
        std::fflush(stdout);
        char buf[64];
        while (read(0, buf, sizeof buf) > 0) {
        }
    }
    XCloseDisplay(d);
    return rc;
}

}  // namespace keys

int main(int argc, char** argv) {
    if (argc >= 3 && keys::is_verb(argv[2])) return keys::run(argc, argv);
    if (argc != 3 || (std::strcmp(argv[2], "state") != 0 && std::strcmp(argv[2], "close") != 0)) {
        std::fprintf(stderr, "usage: %s PID state|close\n", argv[0]);
        return 64;
    }
    unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    Window w = find_main(d, pid);
    if (!w) {
        std::fprintf(stderr, "no top-level window of process %lu takes WM_DELETE_WINDOW\n", pid);
        XCloseDisplay(d);
        return 2;
    }
    int rc = 0;
    if (std::strcmp(argv[2], "state") == 0) {
        XWindowAttributes a;
        XGetWindowAttributes(d, w, &a);
        std::puts(a.map_state == IsViewable ? "viewable" : a.map_state == IsUnmapped ? "unmapped" : "unviewable");
    } else {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        if (!XSendEvent(d, w, False, NoEventMask, &ev)) rc = 1;
        XSync(d, False);
    }
    XCloseDisplay(d);
    return rc;
}
