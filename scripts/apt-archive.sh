# Sourced by the scripts that fetch Debian source packages. The archive is the
# one this machine's own apt configuration already uses, so no address of an
# archive is written into the project and a mirror set up by the machine's
# owner is honoured.
#
#   debian_archive SUITE   prints the URI of the first enabled source of
#                          packages whose suites include SUITE; failing that,
#                          of the first that is not a security archive.
#                          ORVANTA_DEBIAN_ARCHIVE, when set, is printed as it is.
#                          Fails, printing nothing, when no source qualifies.

debian_archive() {
  local suite=$1
  if [ -n "${ORVANTA_DEBIAN_ARCHIVE:-}" ]; then
    echo "$ORVANTA_DEBIAN_ARCHIVE"
    return 0
  fi
  local list="" parts=""
  # apt-config names the files as apt itself reads them (APT_CONFIG and
  # Dir::Etc settings included).
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  local found
  found=$(
    {
      for f in "${parts%/}"/*.sources; do
        [ -f "$f" ] || continue
        # deb822: one paragraph per source; comment lines are skipped.
        awk 'BEGIN { RS = "" }
          {
            types = ""; uris = ""; suites = ""; enabled = "yes"
            n = split($0, line, "\n")
            for (i = 1; i <= n; i++) {
              if (line[i] ~ /^[ \t]*#/) continue
              if (match(line[i], /^[A-Za-z-]+:/)) {
                key = tolower(substr(line[i], 1, RLENGTH - 1))
                value = substr(line[i], RLENGTH + 1)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "enabled") enabled = tolower(value)
              }
            }
            if (enabled ~ /no/ || types !~ /deb/ || uris == "") next
            split(uris, u, " ")
            print u[1], suites
          }' "$f"
      done
      for f in "$list" "${parts%/}"/*.list; do
        [ -f "$f" ] || continue
        # One-line form: deb [options] URI SUITE COMPONENT...
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
          awk '$1 == "deb" || $1 == "deb-src" { if (NF >= 3) print $2, $3 }'
      done
    } | awk -v suite="$suite" '
      { for (i = 2; i <= NF; i++) if ($i == suite) { print $1; exact = 1; exit } }
      fallback == "" { s = 0; for (i = 2; i <= NF; i++) if ($i ~ /security/) s = 1; if (!s) fallback = $1 }
      END { if (!exact && fallback != "") print fallback }'
  )
  [ -n "$found" ] || return 1
  echo "${found%/}"
}
