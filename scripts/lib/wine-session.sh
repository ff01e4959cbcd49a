# Sourced by scripts: a wine prefix with its wineserver kept running and an X display of its own
# (Xvfb on a free display number), so that each Windows program started meanwhile starts fast.
# wine's background processes inherit the descriptors of whatever starts them, so every wine
# start here has its standard streams on /dev/null.
#   wine_session_start PREFIX_DIR   then   wine_session_stop (also on exit)

wine_session_start() {
  export WINEPREFIX=$1 WINEDEBUG=-all
  # No .NET or HTML engine installs in the fresh prefix: nothing here needs them.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  local display_file
  display_file=$(mktemp)
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$display_file" </dev/null \
    >/dev/null 2>&1 &
  WINE_SESSION_XVFB=$!
  for _ in $(seq 100); do [[ -s $display_file ]] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$display_file")"
  rm -f "$display_file"
  trap wine_session_stop EXIT
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot </dev/null >/dev/null 2>&1
  # No window manager runs on the virtual display: without this, wine waits two seconds for one
  # each time a window is hidden or closed.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
  # Addresses handed to the shell go to a recorder instead of a browser (VL_OPENED_URLS).
  wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers \
    /d "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/record-opened-url" /f \
    </dev/null >/dev/null 2>&1
}

wine_session_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  if [[ -n ${WINE_SESSION_XVFB:-} ]]; then
    kill "$WINE_SESSION_XVFB" 2>/dev/null || true
    wait "$WINE_SESSION_XVFB" 2>/dev/null || true
    WINE_SESSION_XVFB=
  fi
}
