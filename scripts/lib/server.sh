# Shell helpers around a started sorvane-server; source this file.

# sorvane_wait_listening OUT PID [TRIES] [PAUSE] [FROM]
# Prints the address of the server's "listening on http://..." line once it
# is in OUT (the server's standard output), at or after line FROM (default 1:
# a log that earlier starts appended to names this start's first line).
# Returns 2 when PID ended first, 1 when TRIES checks PAUSE seconds apart
# (default 100 and 0.1) saw no line.
sorvane_wait_listening() {
  local out=$1 pid=$2 tries=${3:-100} pause=${4:-0.1} from=${5:-1} url=""
  for _ in $(seq 1 "$tries"); do
    url=$(tail -n +"$from" "$out" | sed -n 's/^listening on \(http:[^ ]*\).*/\1/p' | head -n 1)
    if [ -n "$url" ]; then
      printf '%s\n' "$url"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 2
    sleep "$pause"
  done
  return 1
}
