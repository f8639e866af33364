/*
 * Gives the X11 id of a GDK window, or 0 for null and non-X11 windows.
 */
#include "platform/native_window.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace platform {

unsigned long native_window_id(GdkWindow* window) {
#ifdef GDK_WINDOWING_X11
    if (window && GDK_IS_X11_WINDOW(window)) return gdk_x11_window_get_xid(window);
#endif
    (void)window;
    return 0;
}

}  // namespace platform
