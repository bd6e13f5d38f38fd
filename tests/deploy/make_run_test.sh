#!/bin/sh
# `make clean` leaves the data folder alone; `make run` builds only the service and its restart
# program and stages them into the data folder, where a second staging refreshes the assets and
# keeps the data. Run as: make_run_test.sh <source folder> <build folder>
set -u
source=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

clean=$(make -s -C "$source" -n clean)
if printf '%s\n' "$clean" | grep -Eq '(^|[ /])run(/|[ ;]|$)'; then fail "make clean touches run/: $clean"; fi
clean=$(make -s -C "$source" -n clean RUN_DIR="$work/data")
if printf '%s\n' "$clean" | grep -Fq "$work/data"; then fail "make clean touches the data folder: $clean"; fi

# JOBS is named, so a JOBS of the make that runs this test does not leak into the recipe.
recipe=$(make -s -C "$source" -n run BUILD="$build" RUN_DIR="$work/data" JOBS=3)
builds=$(printf '%s\n' "$recipe" | grep -E '^cmake --build ')
[ "$builds" = "cmake --build $build -j 3 --target orvalink restart" ] ||
    fail "the run recipe builds: $builds"
printf '%s\n' "$recipe" | grep -Fxq "./scripts/stage-run $build $work/data" ||
    fail "the run recipe does not stage into the data folder: $recipe"
printf '%s\n' "$recipe" | grep -Fq "cd $work/data && exec" || fail "the service does not run from the data folder: $recipe"

data="$work/data"
"$source/scripts/stage-run" "$build" "$data" || fail "staging failed"
mkdir -p "$data/logs"
echo '{"app": {"tcpPort": 8123}}' > "$data/config.json"
echo kept > "$data/logs/debug.log"
echo stale > "$data/templates/gone.html"
echo 9.9.9 > "$data/version"
"$source/scripts/stage-run" "$build" "$data" || fail "staging again failed"
for program in orvalink restart; do
    [ -f "$data/$program" ] && [ ! -L "$data/$program" ] && [ -x "$data/$program" ] || fail "$program is not an executable file"
    [ "$(stat -c %h "$data/$program")" = 1 ] || fail "$program is linked to the build's"
    cmp -s "$build/bin/$program" "$data/$program" || fail "$program is not the build's"
done
[ "$(cat "$data/config.json")" = '{"app": {"tcpPort": 8123}}' ] || fail "the settings were touched"
[ "$(cat "$data/logs/debug.log")" = kept ] || fail "the logs were touched"
[ ! -e "$data/templates/gone.html" ] || fail "a stale template stayed"
cmp -s "$source/assets/version" "$data/version" || fail "the assets were not refreshed"
[ -f "$data/templates/index.html" ] || fail "the templates are missing"
[ ! -e "$data/orvalink-sim" ] || fail "the simulated service was staged"

[ "$failures" = 0 ]
