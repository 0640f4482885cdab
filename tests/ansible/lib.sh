# Shared by the korva.zelk collection's tests: skips without ansible-core, a
# temporary folder that holds everything Ansible and zelkctl write, the collection
# built and installed there, and zelk-sim on a free 127.a.b.0 block.
# Sourced with the script's arguments: collection source folder, zelkctl, zelk-sim.

skip() { echo "SKIPPED: $*"; exit 77; }

# As root, the test runs in a network namespace of its own with only its loopback
# interface: its discovery broadcasts to 127.255.255.255 meet only the simulators
# it starts. Elsewhere CTest's resource lock on UDP 22266 keeps it apart from the
# other tests that search.
private_network() {
  if [ "$(id -u)" -eq 0 ] && [ -z "${ZELK_TEST_PRIVATE_NET:-}" ] && command -v unshare >/dev/null &&
    unshare --net true 2>/dev/null; then
    ZELK_TEST_PRIVATE_NET=1 exec unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
}
fail() { echo "FAILED: $*" >&2; exit 1; }

for tool in ansible-playbook ansible-galaxy ansible-doc; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed: ansible-core could not be installed here (scripts/install-deps installs Debian's ansible-core)"
done
command -v jq >/dev/null || skip "jq is not installed (scripts/install-deps installs it)"
private_network "$@"

collection_src="$1" zelkctl="$2" sim="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

work="$(mktemp -d)"
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Everything Ansible and zelkctl keep goes into the temporary folder.
mkdir -p "$work/home" "$work/ansible-home" "$work/tmp" "$work/state" "$work/cache" "$work/collections" "$work/dist"
export HOME="$work/home" ANSIBLE_HOME="$work/ansible-home" ANSIBLE_LOCAL_TEMP="$work/tmp"
export ANSIBLE_REMOTE_TEMP="$work/tmp" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache"
export ANSIBLE_COLLECTIONS_PATH="$work/collections" ANSIBLE_GALAXY_CACHE_DIR="$work/cache/galaxy"
export ANSIBLE_CONFIG="$work/ansible.cfg" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_LOG_PATH="$work/ansible.log"
cat > "$work/ansible.cfg" <<EOF
[defaults]
inventory = $work/hosts.yml
host_key_checking = False
EOF
cat > "$work/hosts.yml" <<'EOF'
all:
  hosts:
    site:
      ansible_connection: local
      ansible_python_interpreter: "{{ ansible_playbook_python }}"
EOF

# The collection as a user gets it: built into a tarball, installed from it.
install_collection() {
  ansible-galaxy collection build --output-path "$work/dist" "$collection_src" > "$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "ansible-galaxy collection build failed"; }
  tarball=$(ls "$work"/dist/korva-zelk-*.tar.gz 2>/dev/null | head -1)
  [ -n "$tarball" ] || fail "ansible-galaxy collection build made no tarball"
  ansible-galaxy collection install --offline -p "$work/collections" "$tarball" > "$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "ansible-galaxy collection install failed"; }
}

# Starts zelk-sim with N devices on a random 127.a.b.0 block (a from 1 to 254,
# clear of 127.0.0.x), trying another block when the addresses are taken (exit
# status 3). Sets sim_net (127.a.b) and sim_ready (its ready line).
# start_sim NAME N ARGS...: record in $work/NAME.record.jsonl.
start_sim() {
  local name="$1" devices="$2"
  shift 2
  for _ in $(seq 20); do
    sim_net="127.$((1 + RANDOM % 254)).$((RANDOM % 256))"
    "$sim" --devices "$devices" --first-address "$sim_net.1" --exit-with-parent \
      --record "$work/$name.record.jsonl" "$@" > "$work/$name.out" 2> "$work/$name.err" &
    local pid=$!
    for _ in $(seq 200); do
      grep -q '"ready"' "$work/$name.out" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q '"ready"' "$work/$name.out"; then
      sim_pids+=("$pid")
      sim_ready=$(head -1 "$work/$name.out")
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null
    local status=$?
    [ "$status" -eq 3 ] || { cat "$work/$name.err" >&2; fail "zelk-sim did not start (status $status)"; }
  done
  fail "no free address block for zelk-sim"
}

# The record's events of one kind (and optionally of one device), counted.
record_count() {
  local name="$1" filter="$2"
  jq -c "select($filter)" "$work/$name.record.jsonl" | wc -l
}

# A ZIP package with a main firmware image, as a release ships it.
make_package() {
  mkdir -p "$work/pkg/fw" "$work/pkg/web"
  head -c 32768 /dev/urandom > "$work/pkg/fw/07-12-008 release.s37"
  printf '<html><body>Zelk</body></html>\n' > "$work/pkg/web/index.html"
  (cd "$work/pkg" && zip -qr "$work/release.zip" fw web)
}

# ansible-playbook with the tests' JSON callback (callback_plugins/): the run's result in $work/NAME.json,
# its exit code returned.
playbook() {
  local name="$1"
  shift
  ANSIBLE_STDOUT_CALLBACK=results_json ANSIBLE_CALLBACK_PLUGINS="$here/callback_plugins" ansible-playbook "$@" > "$work/$name.json" 2> "$work/$name.err"
}

# The result of a task of the run NAME by its name.
task_result() {
  jq -c --arg t "$2" '[.plays[].tasks[] | select(.task.name == $t) | .hosts.site] | last' "$work/$1.json"
}

show_run() {
  echo "--- ansible-playbook $1" >&2
  jq -r '.plays[].tasks[] | "\(.task.name): changed=\(.hosts.site.changed) failed=\(.hosts.site.failed // false) \(.hosts.site.msg // "")"' \
    "$work/$1.json" >&2 2>/dev/null || cat "$work/$1.json" >&2
  cat "$work/$1.err" >&2
}
