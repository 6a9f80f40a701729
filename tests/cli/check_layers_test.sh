#!/bin/bash
# The layering check fails on a library that includes a header of a library
# above it (or of one it may not use), names the line, and passes every
# downward include, system headers and the tests.
check="$1"
fail() { echo "FAIL: $*"; exit 1; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

# file, include line, expected status ("ok" or "bad")
cases=(
    "net/a.cpp|#include \"outputs/x.h\"|bad"
    "net/a.cpp|#include \"device/x.h\"|bad"
    "net/a.h|  #  include \"api/x.h\"|bad"
    "outputs/a.cpp|#include \"media/x.h\"|bad"
    "core/sub/a.c|#include \"device/x.h\"|bad"
    "media/a.cpp|#include \"api/x.h\"|bad"
    "api/a.cpp|#include \"app/x.h\"|bad"
    "platform/sim/a.cpp|#include \"core/x.h\"|bad"
    "net/a.cpp|#include \"core/x.h\"|ok"
    "net/a.cpp|#include \"net/x.h\"|ok"
    "net/a.cpp|#include <net/if.h>|ok"
    "outputs/a.cpp|#include \"net/x.h\"|ok"
    "media/a.cpp|#include \"outputs/x.h\"|ok"
    "api/a.cpp|#include \"device/x.h\"|ok"
    "app/a.cpp|#include \"api/x.h\"|ok"
    "tests/unit/a.cpp|#include \"app/x.h\"|ok"
    "net/a.cpp|// #include \"outputs/x.h\" once did|ok"
)
for c in "${cases[@]}"; do
    IFS='|' read -r file line want <<<"$c"
    rm -rf "${tree:?}"/*
    mkdir -p "$tree/$(dirname "$file")"
    printf '#pragma once\n%s\n' "$line" >"$tree/$file"
    out=$("$check" "$tree"); rc=$?
    if [ "$want" = bad ]; then
        [ $rc = 1 ] || fail "$file '$line': status $rc, want 1"
        echo "$out" | grep -q "^$file:2: " || fail "$file '$line': the line is not named: $out"
    else
        [ $rc = 0 ] || fail "$file '$line': status $rc, want 0: $out"
    fi
done

# A library the check does not know of is refused, not left unchecked.
rm -rf "${tree:?}"/*
printf 'encoderd_library(core core)\nencoderd_library(extra extra)\n' >"$tree/CMakeLists.txt"
out=$("$check" "$tree"); rc=$?
[ $rc = 1 ] || fail "unknown library: status $rc, want 1"
echo "$out" | grep -q "library extra is not in" || fail "unknown library not named: $out"
echo PASS
