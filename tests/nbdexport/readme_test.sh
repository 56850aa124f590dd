# The README's NBD example run as written, from a folder of its own, through nbd_run.sh without --plugin:
# the script builds what it needs (here in the tests' own build folder, where it is already built) and
# finds the plugin itself; the run passes, prints the lines the README shows, and the machine's check of
# the images it left passes.
source "$(dirname "$0")/lib.sh"
need nbdkit fio python3
root=$(cd "$here/../.." && pwd)
plugin=$(realpath "$plugin") simmachine=$(realpath "$simmachine")
build=$(cd "$(dirname "$plugin")/../.." && pwd)
command=$(python3 "$here/readme_test.py" "$root/README.md" command)
echo "$command"
[[ $command == *"--images build/nbd-images"* ]] || fail "the README's example keeps its images elsewhere than build/nbd-images"
command=${command/scripts\/nbd_run.sh/$run}
cd "$work"
# The tests' tree is built already; --plugin is not given, so the script's own build step runs.
PELLMOR_RELEASE_DIR=$build PELLMOR_JOBS=2 bash -c "$command" > "$log.readme" 2>&1 || {
  tail -n 40 "$log.readme" >&2
  fail "the README's example failed"
}
python3 "$here/readme_test.py" "$root/README.md" check "$log.readme"
images=$work/build/nbd-images
machine_check
echo "nbd readme: passed"
