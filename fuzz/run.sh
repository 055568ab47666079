#!/usr/bin/env bash
# Builds every libFuzzer target (clang, -fsanitize=fuzzer,address,undefined)
# in build-fuzz and runs each for SECONDS, two at a time. The inputs in
# fuzz/corpus/<target>/ (seeds and regression inputs) are replayed first;
# what a run discovers goes to build-fuzz/corpus/<target>/, findings to
# build-fuzz/artifacts/. Any crash, sanitizer report or failed property
# check fails the script.
#   usage: fuzz/run.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
if [ ${#targets[@]} = 0 ]; then
    for source in fuzz/*_fuzzer.cpp; do
        source=${source#fuzz/}
        targets+=("${source%_fuzzer.cpp}")
    done
fi

out=build-fuzz
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++17 -g -O1 -Wall -Wextra -fno-omit-frame-pointer -fno-sanitize-recover=all -Isrc -Itests)
mkdir -p "$out/obj" "$out/artifacts"

# The daemon's code, all of it but main(), and the tests' reference of the
# template rules, instrumented for coverage. An object is rebuilt when its
# source or any header is newer.
objects=()
stale=()
for src in $(find src -name '*.cpp' ! -path src/startup/main.cpp | sort) tests/template_reference.cpp; do
    obj="$out/obj/$(echo "${src%.cpp}" | tr / _).o"
    objects+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find src tests/template_reference.h -name '*.h' -newer "$obj")" ]; then
        rm -f "$obj"
        stale+=("$src")
    fi
done
for ((i = 0; i < ${#stale[@]}; i += 2)); do  # two compilers at most
    pids=()
    for src in "${stale[@]:i:2}"; do
        echo "$cxx $src"
        "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$src" \
            -o "$out/obj/$(echo "${src%.cpp}" | tr / _).o" &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
done
for t in "${targets[@]}"; do
    echo "$cxx fuzz/${t}_fuzzer.cpp"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "fuzz/${t}_fuzzer.cpp" "${objects[@]}" -o "$out/${t}_fuzzer"
done

run_one() { # run_one TARGET: fuzz it, leave its log and status in build-fuzz
    local t=$1 scratch="$out/tmp/$1"
    rm -rf "$scratch"
    mkdir -p "$out/corpus/$t" "$scratch"
    local status=0
    TMPDIR="$scratch" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$out/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=8192 \
        -dict=fuzz/zez.dict -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 \
        "$out/corpus/$t" "fuzz/corpus/$t" >"$out/$t.log" 2>&1 || status=$?
    rm -rf "$scratch"
    echo "$status" >"$out/$t.status"
}

# Two at a time: the machine has two cores.
for ((i = 0; i < ${#targets[@]}; i += 2)); do
    pair=("${targets[@]:i:2}")
    echo "== fuzzing ${pair[*]} for ${seconds}s each"
    for t in "${pair[@]}"; do run_one "$t" & done
    wait
done

failed=0
printf '%-16s %12s %8s  %s\n' target executions corpus result
for t in "${targets[@]}"; do
    status=$(cat "$out/$t.status")
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
    units=$(ls "$out/corpus/$t" | wc -l)
    if [ "$status" = 0 ]; then result=ok; else result="FAILED (exit $status, see $out/$t.log)"; failed=1; fi
    printf '%-16s %12s %8s  %s\n' "$t" "${execs:-?}" "$units" "$result"
done
if [ "$failed" != 0 ]; then
    for t in "${targets[@]}"; do
        [ "$(cat "$out/$t.status")" = 0 ] || { echo "---- $t"; grep -E -A30 'ERROR|runtime error|deadly signal' "$out/$t.log" | head -60; }
    done
    ls -l "$out/artifacts"
fi
exit "$failed"
