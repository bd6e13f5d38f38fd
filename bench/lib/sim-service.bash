# Shared by the benchmarks that run the real service on simulated meters; sourced, not run.
# Each caller sets `work` (a fresh folder) and `pid`, and kills "$pid" on exit.

# A loopback port free at this moment.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# sim_service_install <build dir> <source dir> <work>: the service, its assets and its build
# stamp in <work>, which becomes its data folder.
sim_service_install() {
  cp "$1/bin/orvalink-sim" "$3/"
  cp -r "$2/assets/." "$3/"
  [ -f "$1/bin/commitID" ] && cp "$1/bin/commitID" "$3/"
  return 0
}

# sim_service_start <seconds>: starts the service in the current folder, sets `pid`, and waits
# up to <seconds> for it to say it is ready; fails, with its error output, if it never does.
# `sim_service_wrap`, when set, runs it (a command that ends in exec, such as "taskset -c 0-3").
sim_service_start() {
  # shellcheck disable=SC2086
  ${sim_service_wrap:-} ./orvalink-sim > stdout.txt 2> stderr.txt &
  pid=$!
  local tries=$(( $1 * 5 ))
  for _ in $(seq 1 "$tries"); do
    grep -q "OrvaLINK is ready!" stdout.txt 2>/dev/null && return 0
    sleep 0.2
  done
  cat stderr.txt >&2
  return 1
}

# sim_service_stop: ends the service of sim_service_start in order and waits for it.
sim_service_stop() {
  kill -TERM "$pid"
  wait "$pid" || true
}

# build_password <build dir>: the default password that build was configured with.
build_password() {
  sed -n 's/^ORVA_DEFAULT_PASSWORD:STRING=//p' "$1/CMakeCache.txt"
}
