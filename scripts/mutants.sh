#!/usr/bin/env bash
# Single-point mutants of driver/: each mutant changes one spot of one source
# file (a relational or logical operator, a negated condition, a constant off
# by one, a deleted call, a returned status), is built in a scratch copy of the
# tree (plain build) and run against the tests the test command runs on the
# plain build: every CTest test but the benchmark smoke runs and the packaging
# test, then the allocation-failure sweep over the scenario files. A mutant is
# killed when one of them fails (or they run longer than MUTANT_TIMEOUT
# seconds, default 600: a hang); it survives when all pass; one that does not
# compile is not counted.
#
#   scripts/mutants.sh [COUNT] [SEED]        (defaults: 50 mutants, seed 1)
#
# The mutants are drawn from every site of every driver/ source file, shuffled
# by SEED. MUTANT_LIST=FILE runs the mutants of FILE instead (the mutants.tsv
# or results.tsv of an earlier run, e.g. its survivors only). MUTANT_JOBS build
# and test jobs (default 4). MUTANT_SANITIZE=address builds them as the test
# command's sanitizer build does (address and undefined behaviour) instead of
# the plain build. The work lives in MUTANT_DIR (default
# build-mutants/): mutants.tsv, results.tsv (verdict, then the mutant; for a
# killed one the first test that failed) and a log per killed mutant.
#
# A mutant that changes no behaviour (equivalent) is listed with the reason in
# tests/mutants-equivalent.txt; the score by folder counts it apart: killed
# among those that compile, and killed among those that change behaviour.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-50}
seed=${2:-1}
jobs=${MUTANT_JOBS:-4}
limit=${MUTANT_TIMEOUT:-600}
root=$(pwd)
work=${MUTANT_DIR:-$root/build-mutants}
mkdir -p "$work/logs"
src=$work/src
build=$work/build
equivalent=$root/tests/mutants-equivalent.txt

# The tests of one build: every CTest test but the benchmarks and the package,
# and the whole allocation-failure sweep; the tests with real peers (pcscd,
# vicc) last, since they take the longest to fail.
run_tests() {  # log
  timeout -k 10 "$limit" ctest --test-dir "$build" -j"$jobs" -LE 'bench|install|pcscd|vicc' --stop-on-failure \
      --output-on-failure >"$1" 2>&1 &&
    ALLOC_SWEEP_JOBS=$jobs timeout -k 10 "$limit" "$src/scripts/alloc-sweep.sh" 1 "$build" >>"$1" 2>&1 &&
    timeout -k 10 "$limit" ctest --test-dir "$build" -j"$jobs" -L 'pcscd|vicc' -LE 'bench|install' \
      --stop-on-failure --output-on-failure >>"$1" 2>&1
}

# A scratch copy of the sources, built once unmutated.
rm -rf "$src"
mkdir -p "$src"
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
if [ -n "${MUTANT_SANITIZE:-}" ]; then
  # the test command's sanitizer build: out-of-bounds and undefined steps count too
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cmake -S "$src" -B "$build" -DVX_SANITIZE="$MUTANT_SANITIZE" -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVX_BUILD_BENCH=OFF >/dev/null
else
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$jobs" >/dev/null
run_tests "$work/logs/unmutated.log" ||
  { echo "the unmutated tree fails its tests (see $work/logs/unmutated.log)"; exit 1; }

# The list of mutants: "file<TAB>line<TAB>column<TAB>old<TAB>new<TAB>kind".
if [ -n "${MUTANT_LIST:-}" ]; then
  # the list of an earlier run (mutants.tsv, or results.tsv with its verdict and failing test)
  awk -F'\t' 'NF == 6 { print; next } NF >= 7 { print $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 "\t" $7 }' \
    "$MUTANT_LIST" >"$work/mutants.tsv.new"
  mv "$work/mutants.tsv.new" "$work/mutants.tsv"
else
python3 - "$src" "$count" "$seed" >"$work/mutants.tsv" <<'EOF'
import os, random, re, sys
src, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rules = [
    ('relational', r'(?<![<>=!])==(?!=)', ['!=']), ('relational', r'!=', ['==']),
    ('relational', r'(?<![<>-])<=', ['<', '>']), ('relational', r'(?<![<>-])>=', ['>', '<']),
    ('relational', r'(?<![<>\-])<(?![<=])', ['<=', '>=']), ('relational', r'(?<![<>\-])>(?![>=])', ['>=', '<=']),
    ('logical', r'&&', ['||']), ('logical', r'\|\|', ['&&']),
    ('negation', r'\bif \(', ['if (!(']),
    ('constant', r'(?<![\w.])(\d+)(?![\w.])', None),
    ('status', r'\bSTATUS_[A-Z_]+\b', ['STATUS_SUCCESS', 'STATUS_UNSUCCESSFUL']),
    ('call', r'^\s+[A-Z]\w*\([^;]*\);\s*$', None),
]
sites = []
for d, dirs, files in sorted(os.walk(os.path.join(src, 'driver'))):
    dirs.sort()
    for f in sorted(files):
        if not f.endswith('.cpp'):
            continue
        path = os.path.join(d, f)
        rel = os.path.relpath(path, src)
        for ln, line in enumerate(open(path, encoding='utf-8'), 1):
            s = line.strip()
            if s.startswith('//') or s.startswith('#') or s.startswith('*'):
                continue
            code = line.rstrip('\n').split('//')[0].rstrip()
            if '"' in code or "'" in code:
                continue
            for kind, pat, repl in rules:
                for m in re.finditer(pat, code, re.M):
                    old = m.group(0)
                    if kind == 'constant':
                        v = int(old)
                        news = [str(v + 1)] + ([str(v - 1)] if v > 0 else [])
                    elif kind == 'call':
                        if re.match(r'\s+(return|if|while|for|switch)\b', code):
                            continue
                        news = [m.group(0)[:len(m.group(0)) - len(m.group(0).lstrip())] + ';']
                    elif kind == 'negation':
                        # the condition's closing parenthesis is found at apply time
                        if not code.rstrip().endswith('{') and not code.rstrip().endswith(')'):
                            continue
                        news = repl
                    elif kind == 'status':
                        news = [r for r in repl if r != old]
                    else:
                        news = repl
                    for new in news:
                        sites.append((rel, ln, m.start(), old, new, kind))
random.Random(seed).shuffle(sites)
for s in sites[:count]:
    print('\t'.join(str(x) for x in s))
EOF
fi
count=$(wc -l <"$work/mutants.tsv")

apply() {  # file line column old new kind -> writes the mutated file, prints the line before and after
  python3 - "$@" <<'EOF'
import sys
path, ln, col, old, new, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
lines = open(path, encoding='utf-8').read().split('\n')
line = lines[ln - 1]
if line[col:col + len(old)] != old:
    sys.exit(3)  # the file moved since the list was drawn
before = line
if kind == 'negation':
    # if (COND) -> if (!(COND)): close after the parenthesis that matches "if ("
    depth, i = 0, col + 3
    while i < len(line):
        if line[i] == '(':
            depth += 1
        elif line[i] == ')':
            depth -= 1
            if depth == 0:
                break
        i += 1
    if i >= len(line):
        sys.exit(3)
    line = line[:col] + 'if (!(' + line[col + 4:i] + ')' + line[i:]
else:
    line = line[:col] + new + line[col + len(old):]
lines[ln - 1] = line
open(path, 'w', encoding='utf-8').write('\n'.join(lines))
print(before.strip() + '\t' + line.strip())
EOF
}

# Is the mutant (file, line before, line after) listed as equivalent?
is_equivalent() {
  [ -f "$equivalent" ] || return 1
  awk -F'\t' -v f="$1" -v a="$2" -v b="$3" '$1 == f && $2 == a && $3 == b { found = 1 } END { exit !found }' \
    "$equivalent"
}

: >"$work/results.tsv"
n=0
while IFS=$'\t' read -r file line col old new kind; do
  n=$((n + 1))
  cp "$root/$file" "$src/$file"
  verdict=killed
  by=
  if ! change=$(apply "$src/$file" "$line" "$col" "$old" "$new" "$kind"); then
    verdict=skipped
  elif ! cmake --build "$build" -j"$jobs" >/dev/null 2>&1; then
    verdict=uncompiled
  else
    log=$work/logs/$n.log
    if run_tests "$log"; then
      verdict=survived
      rm -f "$log"
      is_equivalent "$file" "${change%%$'\t'*}" "${change#*$'\t'}" && verdict=equivalent
    else
      by=$(awk '/tests FAILED:/ { getline; sub(/^[ \t]*[0-9]+ - /, ""); print; exit }' "$log")
      [ -z "$by" ] && by=$(grep -m1 -E '^FAIL |allocation-failure sweep' "$log" | cut -c1-100 || true)
      [ -z "$by" ] && by="(time limit or crash, see logs/$n.log)"
    fi
  fi
  cp "$root/$file" "$src/$file"
  printf '%3d/%d %-10s %s:%s  %s -> %s (%s)%s\n' "$n" "$count" "$verdict" "$file" "$line" "$old" "$new" "$kind" \
    "${by:+  by $by}"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$verdict" "$file" "$line" "$col" "$old" "$new" "$kind" "$by" \
    >>"$work/results.tsv"
done <"$work/mutants.tsv"
cmake --build "$build" -j"$jobs" >/dev/null 2>&1 || true

echo
echo "== score by folder: killed / compiled, killed / changing behaviour (compiled less equivalent)"
awk -F'\t' '$1 != "skipped" && $1 != "uncompiled" {
    split($2, p, "/"); f = p[1] "/" p[2]
    total[f]++; all++
    if ($1 == "killed") { killed[f]++; k++ }
    if ($1 != "equivalent") { changing[f]++; c++ } }
  function line(name, kk, t, cc) {
    printf "%-16s %3d / %3d  %5.1f %%   %3d / %3d  %5.1f %%\n", name, kk, t, 100 * kk / t, kk, cc, cc ? 100 * kk / cc : 100 }
  END { for (f in total) line(f, killed[f], total[f], changing[f])
        if (all) line("all", k, all, c) }' "$work/results.tsv" | sort
awk -F'\t' '{ n[$1]++ } END { printf "(%d killed, %d survived, %d equivalent, %d not compiling, %d not applied)\n",
  n["killed"], n["survived"], n["equivalent"], n["uncompiled"], n["skipped"] }' "$work/results.tsv"
echo
echo "== survivors"
awk -F'\t' '$1 == "survived" { printf "%s:%s  %s -> %s (%s)\n", $2, $3, $5, $6, $7 }' "$work/results.tsv"
echo
echo "== equivalent (tests/mutants-equivalent.txt says why)"
awk -F'\t' '$1 == "equivalent" { printf "%s:%s  %s -> %s (%s)\n", $2, $3, $5, $6, $7 }' "$work/results.tsv"
