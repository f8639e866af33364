#pragma once
// Native window numbers of GDK windows (X11 window ids here).
typedef struct _GdkWindow GdkWindow;

namespace platform {

unsigned long native_window_id(GdkWindow* window);

}  // namespace platform
