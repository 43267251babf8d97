#!/bin/sh
# The demo's stand-in for the game: shows that it started, where, and with what.
msg="Orvanta Racing demo @VERSION@ started in $(pwd) with $# argument(s)"
echo "$msg"
if [ -n "$DISPLAY" ] && command -v xmessage >/dev/null 2>&1; then
  xmessage -center "$msg" &
fi
