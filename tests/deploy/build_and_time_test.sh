#!/bin/sh
# scripts/build-and-time on a build folder that has never been built prints the build's own lines
# and nothing on standard error. Run as: build_and_time_test.sh <source folder>
set -u
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/project"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(fresh NONE)\nadd_custom_target(nothing)\n' >"$work/project/CMakeLists.txt"
cmake -S "$work/project" -B "$work/build" -G Ninja >/dev/null || { echo "FAIL: the fresh build folder was not configured"; exit 1; }
"$source/scripts/build-and-time" "$work/build" 1 --target nothing >"$work/out" 2>"$work/err" ||
    { echo "FAIL: build-and-time failed"; cat "$work/out" "$work/err"; exit 1; }
if [ -s "$work/err" ]; then
    echo "FAIL: build-and-time wrote to standard error:"
    cat "$work/err"
    exit 1
fi
