# The private mount namespace of a running scripts/run, where its simulators'
# and the service's sockets (/run) and the volumes (/vol1, /vol2) are.
# Sourced by scripts/call and scripts/api; needs RUN_ABS (the run directory).
# run_namespace_pid prints the process id to enter it by (nsenter -t PID -m),
# or explains and ends the caller with status 2 when no run is up.
run_namespace_pid() {
  local pid
  pid=$(cat "$RUN_ABS/namespace.pid" 2>/dev/null || true)
  # The process must be the run of this directory (a stale file may name a
  # reused process id) and must not share our own mount namespace.
  if [[ $pid =~ ^[0-9]+$ ]] &&
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "VESK_RUN_INSIDE=$RUN_ABS" &&
    [ "$(readlink "/proc/$pid/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ]; then
    printf '%s\n' "$pid"
    return 0
  fi
  echo "$(basename "$0"): no scripts/run is up for $RUN_ABS: start it first (as root)" >&2
  exit 2
}
