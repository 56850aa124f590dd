# Shared by the test scripts that drive a machine started with --serve.
serving_line="until a client says stop"

# Waits until the machine (pid $2, output in $1) serves management requests: false when it ends first or
# does not serve within a minute.
wait_serving() {
  local log=$1 pid=$2 _
  for _ in $(seq 1200); do
    grep -q "$serving_line" "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q "$serving_line" "$log" 2>/dev/null; return; }
    sleep 0.05
  done
  return 1
}
