# Shared by scripts/run and scripts/demo-publish: the demo's folders, keys,
# test authority, credentials and the nginx that serves the demo releases.
# Everything lives under $ORVANTA_DEMO_HOME (default ~/.local/share/orvanta-demo)
# and is made once; nothing is fetched from anywhere. Downloads are slowed to
# ORVANTA_DEMO_RATE per connection (an nginx rate: 1m by default, so that the
# first install takes about five seconds and can be watched; 0 for no limit).

#
# Sourced with --windows (`. scripts/demo-lib.sh --windows`): the Windows demo,
# in a folder of its own (default ~/.local/share/orvanta-demo-windows, with
# its own wine prefix) whose releases carry a Windows program as the game.

demo_windows=0
if [ "${1:-}" = --windows ]; then demo_windows=1; fi
if [ $demo_windows = 1 ]; then
  demo_home=${ORVANTA_DEMO_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/orvanta-demo-windows}
else
  demo_home=${ORVANTA_DEMO_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/orvanta-demo}
fi
# ORVANTA_BUILD_DIR reuses an existing build (the tests pass their own).
build_dir=${ORVANTA_BUILD_DIR:-build/release}
case $build_dir in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
publish="$build_dir/tools/orvanta-publish/orvanta-publish"

. scripts/build-lib.sh

demo_build() {
  scripts_build_programs "$build_dir"
  if [ $demo_windows = 1 ]; then ./scripts/build-windows --target orvanta-launcher orvanta-demo-game; fi
}

# Whether both halves (r and s) of the P-256 signature of certificate $1 are
# 32 bytes long. About one signature in a hundred has a shorter one, and
# wine's certificate chain check refuses those as "signature not valid" (error
# mask 0x8), so the Windows launcher under wine could not reach the demo.
full_length_signature() {
  local at
  at=$(openssl asn1parse -in "$1" | awk -F: '/BIT STRING/ {o = $1} END {gsub(/ /, "", o); print o}')
  openssl asn1parse -in "$1" -strparse "$at" |
    awk -F: '/INTEGER/ {n++; if (length($NF) != 64) short = 1} END {exit (n != 2 || short)}'
}

demo_prepare() {
  mkdir -p "$demo_home"
  chmod 700 "$demo_home"
  cd "$demo_home"
  mkdir -p keys tls tree players nginx/logs nginx/temp
  if [ ! -f keys/release.key ]; then
    "$publish" keygen --key keys/release.key > keys/release.pub
  fi
  if [ ! -f tls/server.pem ]; then
    # A certificate authority of the demo's own and a server certificate for
    # 127.0.0.1 and localhost; the launcher trusts it through ORVANTA_CA_FILE.
    # Each is signed again until its signature is of full length (see
    # full_length_signature); a new signature draws a new nonce.
    openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out tls/ca.key 2>/dev/null
    until [ -f tls/ca.pem ] && full_length_signature tls/ca.pem; do
      openssl req -x509 -key tls/ca.key -days 3650 -subj "/CN=Orvanta demo authority" -out tls/ca.pem 2>/dev/null || return 1
    done
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
      -keyout tls/server.key -out tls/server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > tls/ext.cnf
    until [ -f tls/server.pem ] && full_length_signature tls/server.pem; do
      openssl x509 -req -in tls/server.csr -CA tls/ca.pem -CAkey tls/ca.key -CAcreateserial -days 3650 \
        -extfile tls/ext.cnf -out tls/server.pem 2>/dev/null || return 1
    done
    chmod 600 tls/*.key
  fi
  if [ ! -f credentials ]; then
    # A fresh password per demo folder, never printed.
    (umask 077; printf 'dmo\n%s\n' "$(openssl rand -base64 30 | tr -dc 'A-Za-z0-9' | head -c 20)" > credentials)
    printf 'dmo:%s\n' "$(openssl passwd -apr1 "$(sed -n 2p credentials)")" > nginx/htpasswd
  fi
  cd "$OLDPWD"
}

# Publishes demo release $1 of game 0 (with label $2) unless it is there already.
# About 5 MB of generated data, never committed. The first release's is all
# new; each later one changes a tenth of the big file of the release before
# it (a part of its own each time) and keeps the rest, as a game's update
# does: the launcher then fetches only the changed part ("... MB reused" in
# its log; --no-patches keeps it so: a patch from the release before would be
# smaller still, and says "patched from"). Nothing a player edits (a settings file, say) is part of it: the
# update run puts every listed file back as released at every check.
demo_publish() {
  local version=$1 label=$2
  if [ -d "$demo_home/tree/releases/$version" ]; then return 0; fi
  local build="$demo_home/game-build-$version" previous=""
  rm -rf "$build"
  mkdir -p "$build/data"
  if [ $demo_windows = 1 ]; then
    cp build/windows/orvanta-demo-game.exe "$build/Orvanta Racing.exe"
  else
    sed "s/@VERSION@/$version/" scripts/demo-files/game.sh > "$build/Orvanta Racing.exe"
  fi
  printf 'Orvanta Racing demo %s\n' "$version" > "$build/data/version.txt"
  if [ -f "$demo_home/tree/releases/latest.json" ]; then
    previous=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$demo_home/tree/releases/latest.json")
  fi
  if [ -n "$previous" ] && [ -f "$demo_home/tree/releases/$previous/files/data/tracks.pak" ]; then
    cp "$demo_home/tree/releases/$previous/files/data/tracks.pak" "$demo_home/tree/releases/$previous/files/data/cars.pak" \
      "$build/data/"
    local size offset
    size=$(stat -c %s "$build/data/tracks.pak")
    offset=$(( ($(echo "$version" | tr -dc 0-9) * 1234567) % (size - size / 10) ))
    head -c $((size / 10)) /dev/urandom |
      dd of="$build/data/tracks.pak" bs=65536 seek="$offset" oflag=seek_bytes conv=notrunc status=none
    echo "The game ORVANTA RACING: $version changes $((size / 10 / 1000)) KB of data/tracks.pak ($((size / 1000)) KB), the rest stays"
  else
    head -c 3500000 /dev/urandom > "$build/data/tracks.pak"
    head -c 1500000 /dev/urandom > "$build/data/cars.pak"
  fi
  "$publish" release "$build" --tree "$demo_home/tree" --game 0 --version "$version" \
    --label "$label" --key "$demo_home/keys/release.key" --no-patches | sed 's/^/The game ORVANTA RACING: /'
  rm -rf "$build"
}

demo_port_file="$demo_home/nginx/port"

demo_start_nginx() {
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$demo_home/nginx/nginx.conf" <<CONF
worker_processes 1;
pid "$demo_home/nginx/nginx.pid";
error_log "$demo_home/nginx/logs/error.log";
user root;
events { worker_connections 64; }
http {
  access_log "$demo_home/nginx/logs/access.log";
  client_body_temp_path "$demo_home/nginx/temp/body";
  proxy_temp_path "$demo_home/nginx/temp/proxy";
  fastcgi_temp_path "$demo_home/nginx/temp/fastcgi";
  uwsgi_temp_path "$demo_home/nginx/temp/uwsgi";
  scgi_temp_path "$demo_home/nginx/temp/scgi";
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate "$demo_home/tls/server.pem";
    ssl_certificate_key "$demo_home/tls/server.key";
    auth_basic "Orvanta downloads";
    auth_basic_user_file "$demo_home/nginx/htpasswd";
    gzip on;
    gzip_types application/json;
    autoindex off;
    limit_rate ${ORVANTA_DEMO_RATE:-1m};
    root "$demo_home/tree";
  }
}
CONF
  if [ "$(id -u)" -ne 0 ]; then sed -i '/^user root;/d' "$demo_home/nginx/nginx.conf"; fi
  nginx -p "$demo_home/nginx" -c "$demo_home/nginx/nginx.conf" -g 'daemon off; master_process off;' &
  demo_nginx_pid=$!
  echo "$port" > "$demo_port_file"
  for _ in $(seq 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nginx did not start; see $demo_home/nginx/logs/error.log" >&2
  return 1
}

demo_stop_nginx() {
  if [ -n "${demo_nginx_pid:-}" ]; then
    kill "$demo_nginx_pid" 2>/dev/null || true
    wait "$demo_nginx_pid" 2>/dev/null || true
  fi
}

# The environment lines for a second terminal (scripts/demo-env): the same
# server, key and authority as the demo's launcher, and an install folder of
# its own so that it does not work on the launcher's. The password stays in
# its file: the line reads it from there.
demo_environment_lines() {
  local port
  port=$(cat "$demo_port_file" 2>/dev/null || true)
  if [ -z "$port" ] || ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "The demo server is not running: start ./scripts/run first." >&2
    return 1
  fi
  printf 'export ORVANTA_DOWNLOAD_BASE_URL=https://127.0.0.1:%s\n' "$port"
  printf "export ORVANTA_DOWNLOAD_USER=\"\$(sed -n 1p '%s/credentials')\"\n" "$demo_home"
  printf "export ORVANTA_DOWNLOAD_PASSWORD=\"\$(sed -n 2p '%s/credentials')\"\n" "$demo_home"
  printf 'export ORVANTA_RELEASE_PUBLIC_KEY=%s\n' "$(cat "$demo_home/keys/release.pub")"
  printf "export ORVANTA_CA_FILE='%s/tls/ca.pem'\n" "$demo_home"
  printf "export LOCALAPPDATA='%s/terminal-player'\n" "$demo_home"
}

demo_environment() {
  export ORVANTA_DOWNLOAD_BASE_URL="https://127.0.0.1:$(cat "$demo_port_file")"
  ORVANTA_DOWNLOAD_USER=$(sed -n 1p "$demo_home/credentials")
  ORVANTA_DOWNLOAD_PASSWORD=$(sed -n 2p "$demo_home/credentials")
  ORVANTA_RELEASE_PUBLIC_KEY=$(cat "$demo_home/keys/release.pub")
  export ORVANTA_DOWNLOAD_USER ORVANTA_DOWNLOAD_PASSWORD ORVANTA_RELEASE_PUBLIC_KEY
  export ORVANTA_CA_FILE="$demo_home/tls/ca.pem"
  export ORVANTA_GAME_SERVER_HOST=demo.orvanta.invalid
  export LOCALAPPDATA="$demo_home/players"
  if [ $demo_windows = 1 ]; then
    # The Windows program: Schannel matches host names only; paths as wine's
    # programs see them (drive Z: is the root). Wine gives its programs the
    # prefix's own LOCALAPPDATA, as a player's profile has.
    export ORVANTA_DOWNLOAD_BASE_URL="https://localhost:$(cat "$demo_port_file")"
    ORVANTA_CA_FILE="Z:$(printf '%s' "$ORVANTA_CA_FILE" | tr / '\\')"
    export WINEPREFIX="$demo_home/wine" WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    unset LOCALAPPDATA
  fi
}
