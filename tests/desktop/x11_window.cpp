// For the desktop tests: finds the windows of a process on the X display,
// closes the main one the way a window manager does, tells whether it is
// mapped, reads titles, types into a window and drops files on one.
//
//   x11_window PID state          prints "viewable", "unmapped" or "unviewable"
//   x11_window PID close          sends WM_DELETE_WINDOW (the title-bar close button)
//   x11_window PID title          prints the main window's title (_NET_WM_NAME, else WM_NAME)
//   x11_window PID titles         prints the titles of the process's mapped top-level windows, one a line
//   x11_window PID type TITLE TEXT
//                                 focuses the mapped window titled TITLE and types TEXT (XTest;
//                                 a line feed is Enter, ESC is Escape)
//   x11_window PID drop URI-LIST  drags URI-LIST (text/uri-list) from a window of its own onto the
//                                 middle of the main window and drops it there (XDND); prints the
//                                 target's answer ("accepted" or "refused")
//   x11_window PID hover URI-LIST as drop, but takes the files away again instead of dropping them
//
// The main window is the largest top-level window whose _NET_WM_PID is PID
// and which takes WM_DELETE_WINDOW. Exit code 2 when a window is not found.
//
// Keys (the PID is not used):
//   x11_window 0 press KEY [MODIFIER...]   presses and releases KEY (an X keysym
//                                         name) with the modifiers held, through XTest
//   x11_window 0 hold KEY [MODIFIER...]    takes the key grab on the root window as
//                                         another application would, prints "held",
//                                         and keeps it until its standard input ends
// MODIFIER: shift, control, alt, super.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <chrono>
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

std::string title_of(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XGetWindowProperty(d, w, net_wm_name, 0, 65536, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        std::string out(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (type == utf8) return out;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string out(name);
        XFree(name);
        return out;
    }
    return {};
}

std::vector<Window> mapped_windows_of(Display* d, unsigned long pid) {
    std::vector<Window> out;
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.override_redirect || a.map_state != IsViewable) continue;
        if (has_pid(d, children[i], pid)) out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
}

// Presses (or releases) the key that gives `c`, with Shift when it needs it.
bool type_char(Display* d, char c) {
    KeySym sym = c == '\n' ? XK_Return : c == '\x1b' ? XK_Escape : static_cast<KeySym>(static_cast<unsigned char>(c));
    KeyCode code = XKeysymToKeycode(d, sym);
    if (!code) return false;
    const bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d, shift_code, True, 0);
    XTestFakeKeyEvent(d, code, True, 0);
    XTestFakeKeyEvent(d, code, False, 0);
    if (shift) XTestFakeKeyEvent(d, shift_code, False, 0);
    XSync(d, False);
    usleep(20000);
    return true;
}

int type_into(Display* d, unsigned long pid, const std::string& title, const std::string& text) {
    Window target = 0;
    for (Window w : mapped_windows_of(d, pid))
        if (title_of(d, w) == title) target = w;
    if (!target) {
        std::fprintf(stderr, "no mapped window of process %lu is titled \"%s\"\n", pid, title.c_str());
        return 2;
    }
    XRaiseWindow(d, target);
    XSetInputFocus(d, target, RevertToParent, CurrentTime);
    XSync(d, False);
    usleep(300000);
    for (char c : text)
        if (!type_char(d, c)) {
            std::fprintf(stderr, "no key gives the character %c\n", c);
            return 1;
        }
    return 0;
}

// A server time stamp, from a property change on our own window.
Time server_time(Display* d, Window w) {
    Atom a = XInternAtom(d, "TARNIX_TIME", False);
    XChangeProperty(d, w, a, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    for (;;) {
        XWindowEvent(d, w, PropertyChangeMask, &ev);
        if (ev.type == PropertyNotify) return ev.xproperty.time;
    }
}

void send_xdnd(Display* d, Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.display = d;
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &ev);
    XFlush(d);
}

int data_requests_answered = 0;

// Answers a request for the dragged data: the URI list as text/uri-list.
void answer_selection(Display* d, const XSelectionRequestEvent& req, Atom uri_list, const std::string& data) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = None;
    if (req.target == uri_list && req.property != None) {
        XChangeProperty(d, req.requestor, req.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        reply.xselection.property = req.property;
    }
    XSendEvent(d, req.requestor, False, NoEventMask, &reply);
    XFlush(d);
    ++data_requests_answered;
}

// Answers data requests until one has been answered (bounded).
bool wait_for_data_request(Display* d, Atom uri_list, const std::string& data, int within_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    while (data_requests_answered == 0 && std::chrono::steady_clock::now() < end) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionRequest) answer_selection(d, ev.xselectionrequest, uri_list, data);
        }
        usleep(10000);
    }
    return data_requests_answered > 0;
}

// Waits (bounded) for a client message of `type` to our window, answering
// data requests meanwhile; false when none came.
bool wait_for(Display* d, Atom type, Atom uri_list, const std::string& data, XEvent& out, int within_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    while (std::chrono::steady_clock::now() < end) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionRequest) answer_selection(d, ev.xselectionrequest, uri_list, data);
            if (ev.type == ClientMessage && ev.xclient.message_type == type) {
                out = ev;
                return true;
            }
        }
        usleep(10000);
    }
    return false;
}

// Drags `data` over the middle of `target` and drops it there, or (hover)
// takes it away again.
int drop_onto(Display* d, Window target, const std::string& data, bool hover) {
    Window root = DefaultRootWindow(d);
    Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, source, PropertyChangeMask);
    const Atom selection = XInternAtom(d, "XdndSelection", False);
    const Atom uri_list = XInternAtom(d, "text/uri-list", False);
    const Atom enter = XInternAtom(d, "XdndEnter", False), position = XInternAtom(d, "XdndPosition", False),
               status = XInternAtom(d, "XdndStatus", False), drop = XInternAtom(d, "XdndDrop", False),
               finished = XInternAtom(d, "XdndFinished", False), copy = XInternAtom(d, "XdndActionCopy", False);
    Time now = server_time(d, source);
    XSetSelectionOwner(d, selection, source, now);
    XWindowAttributes a;
    XGetWindowAttributes(d, target, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, target, root, a.width / 2, a.height / 2, &x, &y, &child);
    const long src = static_cast<long>(source);
    send_xdnd(d, target, enter, src, 5L << 24, static_cast<long>(uri_list), 0, 0);
    XEvent answer;
    bool accepted = false;
    // Two positions: the first one starts the drag (the target then asks for
    // the data), the second moves it.
    for (int i = 0; i < 2; ++i) {
        if (i == 1 && !wait_for_data_request(d, uri_list, data)) {
            std::fprintf(stderr, "the target never asked for the dragged data\n");
            return 1;
        }
        send_xdnd(d, target, position, src, 0, (static_cast<long>(x + i) << 16) | (y + i), static_cast<long>(now),
                  static_cast<long>(copy));
        if (!wait_for(d, status, uri_list, data, answer)) {
            std::fprintf(stderr, "the target never answered XdndPosition\n");
            return 1;
        }
        accepted = answer.xclient.data.l[1] & 1;
    }
    if (!accepted || hover) {
        send_xdnd(d, target, XInternAtom(d, "XdndLeave", False), src, 0, 0, 0, 0);
        XSync(d, False);
        std::puts(accepted ? "accepted" : "refused");
        return 0;
    }
    send_xdnd(d, target, drop, src, 0, static_cast<long>(now), 0, 0);
    if (!wait_for(d, finished, uri_list, data, answer)) {
        std::fprintf(stderr, "the target never answered XdndDrop\n");
        return 1;
    }
    std::puts("accepted");
    XDestroyWindow(d, source);
    XSync(d, False);
    return 0;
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
    const std::string verb = argc > 2 ? argv[2] : "";
    const bool known = (argc == 3 && (verb == "state" || verb == "close" || verb == "title" || verb == "titles")) ||
                       (argc == 5 && verb == "type") || (argc == 4 && (verb == "drop" || verb == "hover"));
    if (!known) {
        std::fprintf(stderr, "usage: %s PID state|close|title|titles | PID type TITLE TEXT | PID drop|hover URI-LIST\n",
                     argv[0]);
        return 64;
    }
    unsigned long pid = std::strtoul(argv[1], nullptr, 10);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    if (verb == "titles") {
        for (Window w : mapped_windows_of(d, pid)) std::puts(title_of(d, w).c_str());
        XCloseDisplay(d);
        return 0;
    }
    if (verb == "type") {
        int rc = type_into(d, pid, argv[3], argv[4]);
        XCloseDisplay(d);
        return rc;
    }
    Window w = find_main(d, pid);
    if (!w) {
        std::fprintf(stderr, "no top-level window of process %lu takes WM_DELETE_WINDOW\n", pid);
        XCloseDisplay(d);
        return 2;
    }
    int rc = 0;
    if (verb == "state") {
        XWindowAttributes a;
        XGetWindowAttributes(d, w, &a);
        std::puts(a.map_state == IsViewable ? "viewable" : a.map_state == IsUnmapped ? "unmapped" : "unviewable");
    } else if (verb == "title") {
        std::puts(title_of(d, w).c_str());
    } else if (verb == "drop") {
        rc = drop_onto(d, w, argv[3], false);
    } else if (verb == "hover") {
        rc = drop_onto(d, w, argv[3], true);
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
