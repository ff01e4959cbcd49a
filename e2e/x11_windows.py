"""Top-level windows of the test display, mapped and unmapped by the process that owns them
(_NET_WM_PID), as a window manager does when the player minimises and restores a window: the
window's page then turns hidden, and visible again. Xvfb runs no window manager, so the tests
and the benchmark play its part."""

import ctypes
import struct
import zlib


class _Image(ctypes.Structure):
    """The leading members of Xlib's XImage, up to the pixel layout."""
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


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
        x.XGetTransientForHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                           ctypes.POINTER(ctypes.c_ulong)]
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                     ctypes.c_ulong]
        x.XStringToKeysym.restype = ctypes.c_ulong
        x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XGetImage.restype = ctypes.POINTER(_Image)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        # A window may go between the moment it is listed and the moment it is read; Xlib's
        # default handler would end the test process for that.
        self._ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda display, event: 0)
        x.XSetErrorHandler(self._ignore_errors)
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

    def title(self, window):
        """The window's title as the window manager reads it (_NET_WM_NAME, UTF-8)."""
        x = self.x11
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        items, left = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        name = x.XInternAtom(self.display, b"_NET_WM_NAME", 0)
        if x.XGetWindowProperty(self.display, window, name, 0, 1024, 0, 0, ctypes.byref(kind),
                                ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(left),
                                ctypes.byref(data)) != 0 or not data.value:
            return None
        text = ctypes.string_at(data.value, items.value).decode()
        x.XFree(data)
        return text

    def transient_for(self, window):
        """The window a dialog belongs to, or 0."""
        owner = ctypes.c_ulong()
        return owner.value if self.x11.XGetTransientForHint(self.display, window,
                                                            ctypes.byref(owner)) else 0

    def press_key(self, window, key):
        """Gives `window` the keyboard, as a window manager does, and presses `key` (an X key
        name: "Return", "Escape") on it through XTEST, as a player's keyboard does."""
        x = self.x11
        revert_to_parent, current_time = 2, 0
        x.XSetInputFocus(self.display, window, revert_to_parent, current_time)
        x.XFlush(self.display)
        code = x.XKeysymToKeycode(self.display, x.XStringToKeysym(key.encode()))
        for down in (1, 0):
            self.xtst.XTestFakeKeyEvent(self.display, code, down, 0)
        x.XFlush(self.display)

    def screenshot(self, path):
        """The whole screen, every window on it, as a PNG file."""
        x = self.x11
        width, height = x.XDisplayWidth(self.display, 0), x.XDisplayHeight(self.display, 0)
        all_planes, z_pixmap = 0xFFFFFFFF, 2
        image = x.XGetImage(self.display, x.XDefaultRootWindow(self.display), 0, 0, width,
                            height, all_planes, z_pixmap).contents
        if image.bits_per_pixel != 32:
            raise RuntimeError(f"{image.bits_per_pixel} bits per pixel")
        pixels = ctypes.string_at(image.data, image.bytes_per_line * height)
        rows = bytearray()
        for y in range(height):
            row = pixels[y * image.bytes_per_line:y * image.bytes_per_line + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
            rows += b"\0" + rgb

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(bytes(rows)))
                    + chunk(b"IEND", b""))
        return path

    def set_mapped(self, pids, mapped):
        windows = self.windows_of(set(pids))
        if not windows:
            raise RuntimeError(f"no window of the processes {sorted(pids)}")
        for window in windows:
            (self.x11.XMapWindow if mapped else self.x11.XUnmapWindow)(self.display, window)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)
