# Shared by the end-to-end scripts (sourced, not run): the arguments, the display of
# their own under Xvfb, the test network with zelk-sim in "lan", zelk-loader in "pc",
# and the technician's hands and eyes (xdotool clicks, screenshots, checks on them).
#
# A script sets e2e_name (its screenshots are "$out/$e2e_name-NN-step.png" unless
# e2e_name is empty, then "$out/NN-step.png") and calls e2e_begin "$@" first.

loader="" sim="" zelkctl="" netns="" out="" inner="" screen="1280x1024"
# The display scaling the program runs at (QT_SCALE_FACTOR); the places clicked scale
# with it.
scale=1

skip() { echo "SKIPPED: $*"; exit 77; }
fail() {
  echo "FAILED: $*" >&2
  # What the programs said, for the reason behind the failure.
  if [ -n "${work:-}" ]; then
    for f in "$work/loader.out" "$work/sim.err"; do
      [ -s "$f" ] && { echo "--- ${f##*/} (last lines)" >&2; tail -n 40 "$f" >&2; }
    done
  fi
  exit 1
}

# Reads the arguments; outside the display, checks the tools and root and runs the
# script again inside its own Xvfb display (24-bit, no window manager: windows sit
# where they put themselves). Inside, makes the work folder and the test network.
e2e_begin() {
  local args=("$@")
  while [ $# -gt 0 ]; do
    case "$1" in
      --loader) loader="$2"; shift 2 ;;
      --sim) sim="$2"; shift 2 ;;
      --zelkctl) zelkctl="$2"; shift 2 ;;
      --netns) netns="$2"; shift 2 ;;
      --out) out="$2"; shift 2 ;;
      --inner) inner=1; shift ;;
      --screen) screen="$2"; shift 2 ;;   # the display's size, WxH
      --scale) scale="$2"; shift 2 ;;     # QT_SCALE_FACTOR for the program

      *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
  done
  if [ -z "$inner" ]; then
    local tool
    for tool in Xvfb xdotool import convert compare xclip ip; do
      command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
    done
    [ "$(id -u)" -eq 0 ] || skip "the test network needs network namespaces, which need root"
    mkdir -p "$out"
    rm -f "$out/${e2e_name:+$e2e_name-}"[0-9][0-9]-*.png
    # Xvfb chooses a display number no other server uses and says which (-displayfd).
    # xvfb-run -a guesses a free number instead: two tests starting at once could take
    # the same one, and the server that lost removed the other's socket, so the
    # program started next could not reach its display.
    local xdir xpid rc=0 _
    xdir="$(mktemp -d)"
    Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$xdir/display" >"$xdir/xvfb.log" 2>&1 &
    xpid=$!
    trap 'kill "$xpid" 2>/dev/null; rm -rf "$xdir"' EXIT
    for _ in $(seq 300); do
      [ -s "$xdir/display" ] && break
      kill -0 "$xpid" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$xdir/display" ] || fail "Xvfb did not start: $(tail -n 5 "$xdir/xvfb.log")"
    DISPLAY=":$(head -n 1 "$xdir/display")" "$0" --inner "${args[@]}" || rc=$?
    exit "$rc"
  fi

  id="e2e$$"
  work="$(mktemp -d)"
  sim_pid="" loader_pid=""
  trap e2e_cleanup EXIT
  # A script may ask for more device addresses in "lan" (e2e_lan_hosts).
  "$netns" --id "$id" ${e2e_lan_hosts:+--lan-hosts "$e2e_lan_hosts"} up >/dev/null 2>&1 \
    || skip "scripts/netns could not make the test network"
  ns_pc="$("$netns" --id "$id" name pc)"
  mkdir -m 700 "$work/runtime"
  step=0
}

e2e_cleanup() {
  local p _
  for p in $loader_pid $sim_pid; do
    kill "$p" 2>/dev/null || continue
    # Each gets 5 s to end, then is killed: the clean-up never waits without a bound.
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  "$netns" --id "$id" down >/dev/null 2>&1 || true
  rm -rf "$work"
}

# zelk-sim in "lan" with the given options, recording to $work/record.jsonl; returns
# once its devices listen.
start_sim() {
  "$netns" --id "$id" exec lan "$sim" --record "$work/record.jsonl" "$@" > "$work/sim.out" 2> "$work/sim.err" &
  sim_pid=$!
  local _
  for _ in $(seq 100); do
    grep -q '"ready"' "$work/sim.out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || fail "zelk-sim ended: $(cat "$work/sim.err")"
    sleep 0.1
  done
  grep -q '"ready"' "$work/sim.out" || fail "zelk-sim did not start"
}

# The program (default: --loader) in "pc", with per-user folders in the work folder
# (--scale: at that QT_SCALE_FACTOR); sets main (its window), mx my mw mh (the window's
# geometry) and tb_y (the toolbar).
start_loader() {
  env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
    QT_SCALE_FACTOR="$scale" ip netns exec "$ns_pc" "${1:-$loader}" > "$work/loader.out" 2>&1 &
  loader_pid=$!
  main="$(window_of 'KORVA Zelk Loader / Updater')"
  [ -n "$main" ] || fail "the main window did not appear"
  read -r mx my mw mh < <(geometry "$main")
  tb_y=$((my + $(scaled 28)))
}

scaled() { # n: n of the window's own pixels on the screen, at the scaling
  awk -v n="$1" -v s="$scale" 'BEGIN { printf "%d", n * s + 0.5 }'
}

# Quit ends the program, with status 0.
quit_loader() {
  click "$(button_x 6)" "$tb_y"
  local _
  for _ in $(seq 50); do
    kill -0 "$loader_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$loader_pid" 2>/dev/null && fail "Quit did not end the program"
  wait "$loader_pid" || fail "the program ended with status $?"
  loader_pid=""
}

shot() { # name: a screenshot of the whole screen; its path in $shot_file
  step=$((step + 1))
  shot_file="$out/${e2e_name:+$e2e_name-}$(printf '%02d' "$step")-$1.png"
  sleep 0.4
  import -window root "$shot_file"
  echo "screenshot: $shot_file"
}
window_of() { # title: the newest visible window with that title; empty after 50 s or once the program has ended
  local w
  for _ in $(seq 500); do
    w="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n 1 || true)"
    [ -n "$w" ] && { echo "$w"; return 0; }
    [ -n "${loader_pid:-}" ] && ! kill -0 "$loader_pid" 2>/dev/null && return 0
    sleep 0.1
  done
}
geometry() { # window: X Y W H
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo "$X $Y $WIDTH $HEIGHT"
}
click() { # x y
  xdotool mousemove --sync "$1" "$2" click 1
}
not_blank() { # file x y w h: the region is not one flat colour
  local sd
  sd="$(convert "$1" -crop "$4x$5+$2+$3" +repage -colorspace Gray -format '%[fx:standard_deviation]' info:)"
  awk -v s="$sd" 'BEGIN { exit !(s > 0.02) }' || fail "the window in $1 is blank (deviation $sd)"
}

# The toolbar's buttons: 64 x 64 at (4 + 74 i, 4) in the window (checked by the window's
# own test, app_window.startState), scaled: Zelk, Open, Default, Image, Download, Site,
# Quit. tb_y is the buttons' middle row.
button_x() { echo $((mx + $(scaled $((4 + 32 + $1 * 74))))); }

transcript() { # the transcript as the operator copies it: click, select all, copy
  click "$((mx + 240))" "$((my + 420))"
  xdotool key --clearmodifiers ctrl+a ctrl+c
  sleep 0.2
  xclip -o -selection clipboard 2>/dev/null || true
}

wait_for_record() { # pattern [tenths]: a record line matching pattern appears
  local _
  for _ in $(seq "${2:-100}"); do
    grep -q "$1" "$work/record.jsonl" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
