# Shared by tools/test and tools/run: the two builds, Wine's prefix and a private X display.
# Sourced, not run.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
# Every build tree, the Wine prefix and the run folders live under one folder (QV_BUILD), so two
# checkouts' or two people's runs on one machine can keep apart.
build=${QV_BUILD:-$root/build}
export QV_WINEPREFIX=${QV_WINEPREFIX:-$build/wine}

# The Windows build: the library, the test application, the tests and the install tree.
configure_windows() {
  local deps=$1
  cmake -S "$root" -B "$build/windows" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
    -DQV_DEPS_PREFIX="$deps" -DQV_WERROR=ON -DCMAKE_INSTALL_PREFIX="$build/install" >/dev/null
}

# The host build: the platform-free units under AddressSanitizer and UBSan, and the fuzz targets.
configure_host() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$build/host" -G Ninja -DQV_WERROR=ON >/dev/null
}

# Starts Xvfb on a free display and exports DISPLAY; stop_display ends it. Xvfb picks the number
# itself (-displayfd): a lock file in /tmp is not enough, since a server of another root file
# system (tools/fresh-check) holds the same abstract socket name without a lock file here.
xvfb_pid=
start_display() {
  mkdir -p "$build"
  local number=$build/xvfb.display i
  : > "$number"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" >"$build/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for i in $(seq 100); do
    [ -s "$number" ] && break
    sleep 0.1
  done
  [ -s "$number" ] || { echo "Xvfb did not start (see $build/xvfb.log)" >&2; return 1; }
  export DISPLAY=":$(head -n 1 "$number")"
}

stop_display() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}

# The Wine prefix of the tests and the application, made once. The server and Wine's own service
# processes are started here, with their output on /dev/null: started by the first test instead,
# they would inherit its output pipe, and CTest would wait for that pipe to close for ever.
start_wine() {
  "$root/tools/wine-prefix"
  stop_wine    # a server left by an interrupted run would refuse a second one
  WINEPREFIX="$QV_WINEPREFIX" wineserver -p
  WINEPREFIX="$QV_WINEPREFIX" WINEDEBUG=-all wine cmd /c exit </dev/null >/dev/null 2>&1
}

stop_wine() {
  WINEPREFIX="$QV_WINEPREFIX" wineserver -k 2>/dev/null || true
  WINEPREFIX="$QV_WINEPREFIX" wineserver -w 2>/dev/null || true
}
