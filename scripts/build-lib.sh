# Build folders of the scripts. A script configures only a folder it made
# itself, marked by the file .made-by-scripts in it; a folder configured by
# hand (a publisher's release build, say) is never reconfigured, so that its
# settings and build type stay as they were made.

# Whether the cache of DIR holds every -DNAME=VALUE of the arguments already,
# with Ninja: configuring it with them would change nothing.
scripts_cache_matches() {
  local dir=$1 arg name value
  shift
  grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt" || return 1
  for arg in "$@"; do
    name=${arg#-D}
    name=${name%%=*}
    value=${arg#*=}
    grep -qxF -e "$name:STRING=$value" -e "$name:BOOL=$value" -e "$name:FILEPATH=$value" \
      -e "$name:PATH=$value" -e "$name:UNINITIALIZED=$value" "$dir/CMakeCache.txt" || return 1
  done
}

# scripts_configure DIR CMAKE_ARGS...: configures DIR when it is new or the
# scripts' own, or when it holds exactly these settings already (as a folder
# of an earlier version of the scripts does); refuses any other.
scripts_configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && [ ! -f "$dir/.made-by-scripts" ] && ! scripts_cache_matches "$dir" "$@"; then
    echo "$dir was configured by hand, and the scripts leave it as it is." >&2
    echo "Move it away, or point the script at another folder (ORVANTA_BUILD_ROOT for scripts/test and" >&2
    echo "scripts/tsan, ORVANTA_BUILD_DIR for scripts/run, scripts/demo-publish and scripts/screenshot)." >&2
    return 1
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  touch "$dir/.made-by-scripts"
}

# The configuration of the scripts' own build of everything (build/release):
# optimised with debug information, warnings as errors. scripts/test, the demo
# and scripts/screenshot share it, so none of them rebuilds for the others.
SCRIPTS_RELEASE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_WERROR=ON)

# scripts_build_programs DIR: brings the three programs in DIR up to date.
# A folder named by ORVANTA_BUILD_DIR is only built, never configured.
scripts_build_programs() {
  local dir=$1
  if [ -n "${ORVANTA_BUILD_DIR:-}" ]; then
    if [ ! -f "$dir/CMakeCache.txt" ]; then
      echo "ORVANTA_BUILD_DIR=$dir is not a configured build folder" >&2
      return 1
    fi
  else
    scripts_configure "$dir" "${SCRIPTS_RELEASE_ARGS[@]}"
  fi
  cmake --build "$dir" --target orvanta-launcher orvanta-publish orvanta-update
}
