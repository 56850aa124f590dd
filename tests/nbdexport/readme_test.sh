# The README's NBD example run as written, from a folder of its own, through nbd_run.sh given the tests'
# plugin (so that it builds nothing: a build in the tests' own folder would relink what other tests run);
# the run passes, prints the lines the README shows, and the machine's check of the images it left passes.
source "$(dirname "$0")/lib.sh"
need nbdkit fio python3
root=$(cd "$here/../.." && pwd)
plugin=$(realpath "$plugin") simmachine=$(realpath "$simmachine")
command=$(python3 "$here/readme_test.py" "$root/README.md" command)
echo "$command"
[[ $command == *"--images build/nbd-images"* ]] || fail "the README's example keeps its images elsewhere than build/nbd-images"
command=${command/scripts\/nbd_run.sh/$(printf "%q --plugin %q" "$run" "$plugin")}
cd "$work"
bash -c "$command" > "$log.readme" 2>&1 || {
  tail -n 40 "$log.readme" >&2
  fail "the README's example failed"
}
python3 "$here/readme_test.py" "$root/README.md" check "$log.readme"
images=$work/build/nbd-images
machine_check
echo "nbd readme: passed"
