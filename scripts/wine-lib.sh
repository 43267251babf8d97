# The wine runs of the scripts: a prefix of their own and, for windows, an X
# display of their own.

# wine_prefix DIR: wine's environment for the prefix DIR (made when missing):
# 64-bit, quiet, and without the .NET and browser installers or menu entries.
wine_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
}

# wine_display: an Xvfb display for the run's windows (Xvfb picks a free one
# and writes its number to fd 3) as DISPLAY. When the script ends, the
# prefix's wineserver and the display end with it.
wine_display() {
  wine_display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$wine_display_file" 2>/dev/null &
  wine_xvfb_pid=$!
  trap 'wineserver -k 2>/dev/null || true; kill "$wine_xvfb_pid" 2>/dev/null || true; rm -f "$wine_display_file"' EXIT
  for _ in $(seq 100); do [ -s "$wine_display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$wine_display_file")"
}
