# Varnish in front of the download server: a shared cache for a publisher at
# scale. Players' launchers reach the edge of server/cache/edge.conf (TLS and
# the check of their credentials), the edge asks this cache, and the cache
# asks the origin: the download server of server/nginx.conf on a plain-HTTP
# listener that only this machine reaches.
#
# Debian: apt install varnish, then
#   cp server/cache/orvanta.vcl /etc/varnish/orvanta.vcl
# and have varnishd listen where the edge alone reaches it, with this file
# (Debian's unit listens on every address): systemctl edit varnish, with
#   [Service]
#   ExecStart=
#   ExecStart=/usr/sbin/varnishd -j unix,user=vcache -F -a 127.0.0.1:6081 -T localhost:6082 -f /etc/varnish/orvanta.vcl -S /etc/varnish/secret -s malloc,2g
# (the storage: room for the files players fetch most, the latest release's).
#
# What it does:
#   - only the edge may ask: the edge has checked the player's credentials, so
#     a cached file is never handed to a request that brought none;
#   - the descriptors (latest.json, manifest.json and their .sig) are never
#     kept: each request goes to the origin, so players see a release as soon
#     as its latest.json is published;
#   - everything else lives in a version folder, which never changes once
#     published: kept for a year, whatever the origin's "private" says (that
#     word goes on to the player, for caches further down the line);
#   - the answers carry the Cache-Control of server/nginx.conf whatever the
#     origin sends, so an origin that is object storage needs no rules;
#   - a Range request is answered from the cached file (a miss fetches the
#     whole file once); a request for several ranges gets 416 from Varnish,
#     and the launcher then asks one range per request;
#   - an answer other than 200 (a 404 before a release folder is in place, an
#     origin's error) is asked again next time.

vcl 4.1;

# CHANGE: the origin's plain-HTTP listener (server/nginx.conf, "listen 127.0.0.1:8080;").
backend origin {
    .host = "127.0.0.1";
    .port = "8080";
}

# CHANGE if the edge runs on another machine: where it connects from.
acl edge {
    "127.0.0.1";
    "::1";
}

sub vcl_recv {
    if (client.ip !~ edge) {
        return (synth(403));
    }
    # Work in progress of orvanta-publish: a release folder before it is
    # complete, latest.json before it is signed and checked. An origin that
    # is object storage has no rule of its own for it.
    if (req.url ~ "/\.orvanta-publish-") {
        return (synth(404));
    }
    if (req.method != "GET" && req.method != "HEAD") {
        return (pass);
    }
    unset req.http.Cookie;
    if (req.url ~ "/(latest|manifest)\.json(\.sig)?(\?.*)?$") {
        return (pass);
    }
    # The credentials were checked at the edge and are the same for every
    # player: they go on to the origin (which may check them again) but do
    # not keep the file out of the cache.
    return (hash);
}

sub vcl_hash {
    # One site: the host name a player used does not make another copy.
    hash_data(req.url);
    return (lookup);
}

sub vcl_backend_response {
    # What players and any cache further down the line are told, whatever
    # the origin says (object storage says nothing): the words of
    # server/nginx.conf.
    if (bereq.url ~ "/(latest|manifest)\.json(\.sig)?(\?.*)?$") {
        set beresp.http.Cache-Control = "no-cache";
        return (deliver);
    }
    if (bereq.uncacheable) {
        return (deliver);
    }
    if (beresp.status == 200) {
        set beresp.http.Cache-Control = "private, max-age=31536000, immutable";
        set beresp.ttl = 365d;
        set beresp.grace = 0s;
        unset beresp.http.Set-Cookie;
        return (deliver);
    }
    set beresp.uncacheable = true;
    set beresp.ttl = 10s;
    return (deliver);
}
