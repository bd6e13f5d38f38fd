#!/bin/sh
# The browser tests' npm package is installed by the dependency step of the tests alone (make run
# needs none), and only when the tree does not hold the lock file's packages at their versions,
# however they came there: once it is installed, the tests need no network. Each step runs as the
# Makefile runs it, against a copy of the lock file, with an npm that only notes its call.
# Run as: install_deps_test.sh <source folder>
set -u
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir -p "$work/bin" "$work/tree/scripts" "$work/tree/tests/browser"
cp "$source/scripts/install-deps" "$work/tree/scripts/"
cp "$source/tests/browser/package-lock.json" "$work/tree/tests/browser/"
printf '#!/bin/sh\necho "$*" >>"%s/npm-calls"\n' "$work" >"$work/bin/npm"
# Every Debian package counts as installed, and nothing may be installed.
printf '#!/bin/sh\necho "install ok installed"\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "$0 $*" >>"%s/installs"\nexit 1\n' "$work" | tee "$work/bin/apt-get" >"$work/bin/sudo"
chmod +x "$work/bin/"*
browser="$work/tree/tests/browser"

# The install-deps lines of a make target, run in the copy; what npm was asked is in $calls.
deps_step() {
    rm -f "$work/npm-calls"
    make -s -n -C "$source" "$1" BUILD="$work/build" RUN_DIR="$work/run" | grep -E '^\./scripts/install-deps( |$)' >"$work/step"
    [ -s "$work/step" ] || fail "make $1 has no install-deps step"
    (cd "$work/tree" && PATH="$work/bin:$PATH" sh "$work/step") >/dev/null 2>&1 || fail "make $1's install-deps step failed"
    calls=$(cat "$work/npm-calls" 2>/dev/null)
}
installed() {  # version of the tree's playwright-core, or none; "cut" leaves out npm's own record
    rm -rf "$browser/node_modules"
    [ "$1" = none ] && return
    mkdir -p "$browser/node_modules/playwright-core"
    printf '{"name": "playwright-core", "version": "%s"}\n' "$1" >"$browser/node_modules/playwright-core/package.json"
    [ "${2:-}" = cut ] || printf '{}\n' >"$browser/node_modules/.package-lock.json"
}
locked=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' "$browser/package-lock.json")

for target in run build; do
    installed none
    deps_step "$target"
    [ -z "$calls" ] || fail "make $target installs the browser package: npm $calls"
done
for target in deps test release-test; do
    installed none
    deps_step "$target"
    case "$calls" in ci*) ;; *) fail "make $target does not install the missing browser package: npm $calls" ;; esac
    installed "$locked"
    deps_step "$target"
    [ -z "$calls" ] || fail "make $target installs the package again although the tree holds it: npm $calls"
    installed 0.0.1
    deps_step "$target"
    case "$calls" in ci*) ;; *) fail "make $target keeps a package of another version: npm $calls" ;; esac
    # An install cut short after it unpacked the package.
    installed "$locked" cut
    deps_step "$target"
    case "$calls" in ci*) ;; *) fail "make $target keeps an install that was cut short: npm $calls" ;; esac
done
[ ! -e "$work/installs" ] || fail "a Debian package was installed: $(cat "$work/installs")"

[ "$failures" = 0 ]
