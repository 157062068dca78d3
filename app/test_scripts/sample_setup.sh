# Sourced by the sample application's scripts, called as SCRIPT PROGRAM SOURCE_ROOT: the program and
# the clone's root, a work folder with per-user folders of its own (removed at the end), the failure
# report, and the sample as a fresh clone holds it (taken with git archive) in $work/examples/contacts.
program=$(realpath "$1")
root=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d) || exit 2
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/xdg/config" XDG_CACHE_HOME="$work/xdg/cache" XDG_DATA_HOME="$work/xdg/data"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
git -C "$root" archive HEAD examples/contacts | tar -x -C "$work" || { echo "FAIL: git archive"; exit 1; }
sample="$work/examples/contacts"
