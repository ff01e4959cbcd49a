"""Top-level windows of the test display, mapped and unmapped by the process that owns them
(_NET_WM_PID), as a window manager does when the player minimises and restores a window: the
window's page then turns hidden, and visible again. Xvfb runs no window manager, so the tests
and the benchmark play its part."""

import ctypes

class Display:
    """Maps and unmaps top-level windows by the process that owns them (_NET_WM_PID), as a
    window manager does when the player minimises and restores a window."""

    def __init__(self, name):
        self.x11 = ctypes.CDLL("libX11.so.6")
        x = self.x11
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.display = x.XOpenDisplay(name.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {name}")
        self.pid_atom = x.XInternAtom(self.display, b"_NET_WM_PID", 0)

    def windows_of(self, pids):
        x = self.x11
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        x.XQueryTree(self.display, x.XDefaultRootWindow(self.display), ctypes.byref(root),
                     ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
        found = []
        for i in range(count.value):
            window = children[i]
            kind, fmt = ctypes.c_ulong(), ctypes.c_int()
            items, left = ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.c_void_p()
            status = x.XGetWindowProperty(self.display, window, self.pid_atom, 0, 1, 0, 6,
                                          ctypes.byref(kind), ctypes.byref(fmt),
                                          ctypes.byref(items), ctypes.byref(left),
                                          ctypes.byref(data))
            if status == 0 and data.value:
                if items.value == 1 and fmt.value == 32:
                    if ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] in pids:
                        found.append(window)
                x.XFree(data)
        if children:
            x.XFree(children)
        return found

    def set_mapped(self, pids, mapped):
        windows = self.windows_of(set(pids))
        if not windows:
            raise RuntimeError(f"no window of the processes {sorted(pids)}")
        for window in windows:
            (self.x11.XMapWindow if mapped else self.x11.XUnmapWindow)(self.display, window)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)
