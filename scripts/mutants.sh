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
# To keep a run cheap, each mutant first goes through the tests of its own
# folder (driver/card -> tests/card and tests/scenarios/card, and so on), and
# only those test programs and the command are rebuilt for it; the first
# failure there kills it, as does either of their two runs (the folder's test
# programs, its scenario files) going past MUTANT_FOLDER_TIMEOUT seconds
# (default 120, ten times what they take: a hang). Only a mutant that passes
# them is built whole and run against everything, so the verdict is the one
# the whole set would give.
#
#   scripts/mutants.sh [COUNT] [SEED]        (defaults: 50 mutants, seed 1)
#   scripts/mutants.sh --report              the score and survivors of the last run again
#
# The mutants are drawn from every site of every driver/ source file, shuffled
# by SEED. MUTANT_LIST=FILE runs the mutants of FILE instead (the mutants.tsv
# or results.tsv of an earlier run, e.g. its survivors only). MUTANT_SKIP=FILE...
# (results.tsv of earlier runs, separated by spaces) leaves the mutants they ran
# (the same file, line before and after) out of the draw, which then takes COUNT
# others. MUTANT_EXCLUDE
# leaves out the tests it matches (a ctest -E expression: a test that fails now
# and then kills mutants it never saw). MUTANT_JOBS build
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
# The whole script is read before it runs (a run takes hours; the file may be
# edited meanwhile).
{
cd "$(dirname "$0")/.."
report_only=
[ "${1:-}" = "--report" ] && { report_only=1; shift; }
count=${1:-50}
seed=${2:-1}
jobs=${MUTANT_JOBS:-4}
limit=${MUTANT_TIMEOUT:-600}
folder_limit=${MUTANT_FOLDER_TIMEOUT:-120}
root=$(pwd)
work=${MUTANT_DIR:-$root/build-mutants}
src=$work/src
build=$work/build
equivalent=$root/tests/mutants-equivalent.txt

# The score by folder and the survivors, from results.tsv; a survivor listed
# in the equivalents' file counts as equivalent (also when it was listed after
# the run).
report() {
  python3 - "$work/results.tsv" "$equivalent" "$root" <<'EOF2'
import collections, os, sys
results, equivalent, root = sys.argv[1:4]
sys.path.insert(0, os.path.join(root, 'scripts'))
from mutant_lines import change as line_change
listed = {}  # (file, line before, line after) -> [(occurrence or None, reason)]
if os.path.exists(equivalent):
    for l in open(equivalent, encoding='utf-8'):
        if l.strip() and not l.startswith('#'):
            f = l.rstrip('\n').split('\t')
            if len(f) >= 4:
                listed.setdefault((f[0], f[1], f[2]), []).append((f[4] if len(f) >= 5 and f[4] else None, f[3]))
def occurrence(path, ln, before):
    # which of the file's lines reading BEFORE the mutated one is, counted from the top
    try:
        lines = [l.strip() for l in open(os.path.join(root, path), encoding='utf-8').read().split('\n')]
    except OSError:
        return None
    if ln < 1 or ln > len(lines) or lines[ln - 1] != before:
        return None
    return str(lines[:ln].count(before))
def reason(path, ln, before, after):
    for occ, why in listed.get((path, before, after), []):
        if occ is None or occ == occurrence(path, ln, before):
            return why
    return None
def mutated(path, ln, col, old, new, kind):
    # the line before and after, from the sources (results of a run that did not record them)
    try:
        line = open(os.path.join(root, path), encoding='utf-8').read().split('\n')[ln - 1]
    except (OSError, IndexError):
        return ('', '')
    if line[col:col + len(old)] != old:
        return ('', '')
    return line_change(line, col, old, new, kind)
rows = [l.rstrip('\n').split('\t') for l in open(results, encoding='utf-8') if l.strip()]
total, killed, changing = collections.Counter(), collections.Counter(), collections.Counter()
counts = collections.Counter()
survivors, equivalents = [], []
for r in rows:
    verdict, path, line, col, old, new, kind = r[:7]
    change = (r[8], r[9]) if len(r) >= 10 else mutated(path, int(line), int(col), old, new, kind)
    if verdict in ('survived', 'equivalent'):
        verdict = 'equivalent' if reason(path, int(line), change[0], change[1]) is not None else 'survived'
    counts[verdict] += 1
    if verdict in ('skipped', 'uncompiled'):
        continue
    folder = '/'.join(path.split('/')[:2])
    for key in (folder, 'all'):
        total[key] += 1
        killed[key] += verdict == 'killed'
        changing[key] += verdict != 'equivalent'
    item = '%s:%s  %s -> %s (%s)\n      %s\n   => %s' % (path, line, old.strip(), new.strip() or '(deleted)', kind,
                                                      change[0], change[1])
    if verdict == 'survived':
        survivors.append(item)
    elif verdict == 'equivalent':
        equivalents.append(item + '\n      ' + reason(path, int(line), change[0], change[1]))
print('\n== score by folder: killed / compiled, killed / changing behaviour (compiled less equivalent)')
for key in sorted(total, key=lambda k: (k == 'all', k)):
    k, t, c = killed[key], total[key], changing[key]
    print('%-16s %3d / %3d  %5.1f %%   %3d / %3d  %5.1f %%' % (key, k, t, 100.0 * k / t, k, c, 100.0 * k / c if c else 100))
print('(%d killed, %d survived, %d equivalent, %d not compiling, %d not applied)' % (
    counts['killed'], counts['survived'], counts['equivalent'], counts['uncompiled'], counts['skipped']))
print('\n== survivors')
print('\n'.join(survivors) if survivors else '(none)')
print('\n== equivalent (listed in tests/mutants-equivalent.txt)')
print('\n'.join(equivalents) if equivalents else '(none)')
EOF2
}
if [ -n "$report_only" ]; then
  [ -f "$work/results.tsv" ] || { echo "no earlier run in $work"; exit 1; }
  report
  exit 0
fi
mkdir -p "$work/logs"

# The tests of one build: every CTest test but the benchmarks and the package,
# and the whole allocation-failure sweep; the tests with real peers (pcscd,
# vicc) last, since they take the longest to fail.
exclude=()
[ -n "${MUTANT_EXCLUDE:-}" ] && exclude=(-E "$MUTANT_EXCLUDE")
run_tests() {  # log
  timeout -k 10 "$limit" ctest --test-dir "$build" -j"$jobs" -LE 'bench|install|pcscd|vicc' "${exclude[@]}" \
      --stop-on-failure --output-on-failure >"$1" 2>&1 &&
    ALLOC_SWEEP_JOBS=$jobs timeout -k 10 "$limit" "$src/scripts/alloc-sweep.sh" 1 "$build" >>"$1" 2>&1 &&
    timeout -k 10 "$limit" ctest --test-dir "$build" -j"$jobs" -L 'pcscd|vicc' -LE 'bench|install' "${exclude[@]}" \
      --stop-on-failure --output-on-failure >>"$1" 2>&1
}

# The quick pass of a mutant of driver/FOLDER: the test programs of tests/FOLDER
# and the command, built alone, then those tests and the scenario files of
# tests/scenarios/FOLDER (no real peers; they come in the whole set).
build_folder() {  # folder
  if [ -n "${generator[*]}" ]; then
    cmake --build "$build" -j"$jobs" --target "tests/$1/all" vortanex
  else
    make -C "$build/tests/$1" -j"$jobs" all && cmake --build "$build" -j"$jobs" --target vortanex
  fi
}
run_folder_tests() {  # folder log
  { timeout -k 10 "$folder_limit" ctest --test-dir "$build/tests/$1" -j"$jobs" -LE 'bench|install|pcscd|vicc' \
      "${exclude[@]}" --stop-on-failure --output-on-failure &&
    if [ -d "$src/tests/scenarios/$1" ]; then
      timeout -k 10 "$folder_limit" ctest --test-dir "$build" -j"$jobs" -R "^scenario/$1/" "${exclude[@]}" \
        --stop-on-failure --output-on-failure
    fi; } >"$2" 2>&1
}

# A scratch copy of the sources, built once unmutated. The copy keeps the
# sources' times, so a file a stopped run left mutated (named in the marker)
# is touched: its objects are built again from the copy.
marker=$work/mutating
rm -rf "$src"
mkdir -p "$src"
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src" -xf -
if [ -f "$marker" ]; then
  while read -r f; do [ -n "$f" ] && [ -f "$src/$f" ] && touch "$src/$f"; done <"$marker"
  rm -f "$marker"
fi
# Ninja, where there is one, builds a folder's test programs alone (DIR/all).
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_GENERATOR:INTERNAL=${generator[1]:-Unix Makefiles}\$" \
  "$build/CMakeCache.txt" && rm -rf "$build"
if [ -n "${MUTANT_SANITIZE:-}" ]; then
  # the test command's sanitizer build: out-of-bounds and undefined steps count too
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cmake "${generator[@]}" -S "$src" -B "$build" -DVX_SANITIZE="$MUTANT_SANITIZE" -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVX_BUILD_BENCH=OFF >/dev/null
else
  cmake "${generator[@]}" -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_BENCH=OFF >/dev/null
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
python3 - "$src" "$count" "$seed" ${MUTANT_SKIP:-} >"$work/mutants.tsv" <<'EOF'
import os, random, re, sys
src, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ran = set()  # (file, line before, line after) of the mutants earlier runs ran
for f in sys.argv[4:]:
    for l in open(f, encoding='utf-8'):
        r = l.rstrip('\n').split('\t')
        if len(r) < 10 and r[0] in ('killed', 'survived', 'equivalent'):
            sys.exit('%s: a row without the line before and after (an older run\'s results): cannot skip it' % f)
        if len(r) >= 10:
            ran.add((r[1], r[8], r[9]))
sys.path.insert(0, os.path.join(os.getcwd(), 'scripts'))
from mutant_lines import change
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
                        sites.append((rel, ln, m.start(), old, new, kind, line.rstrip('\n')))
random.Random(seed).shuffle(sites)
drawn = [s for s in sites if (s[0],) + change(s[6], s[2], s[3], s[4], s[5]) not in ran]
for s in drawn[:count]:
    print('\t'.join(str(x) for x in s[:6]))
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

# Is the mutant (file, line number, line before, line after) listed as
# equivalent? An entry with a fifth field holds only for that occurrence of
# the line (the file's Nth line reading so, from the top).
is_equivalent() {
  [ -f "$equivalent" ] || return 1
  local occ
  occ=$(awk -v n="$2" -v a="$3" '{ t = $0; gsub(/^[ \t]+|[ \t]+$/, "", t); if (t == a) c++ } NR == n { print c + 0; exit }' \
    "$root/$1")
  awk -F'\t' -v f="$1" -v a="$3" -v b="$4" -v o="$occ" \
    '$1 == f && $2 == a && $3 == b && ($5 == "" || $5 == o) { found = 1 } END { exit !found }' "$equivalent"
}

: >"$work/results.tsv"
n=0
while IFS=$'\t' read -r file line col old new kind; do
  n=$((n + 1))
  folder=${file#driver/}
  folder=${folder%%/*}
  echo "$file" >"$marker"
  cp "$root/$file" "$src/$file"
  verdict=killed
  by=
  change=
  if ! change=$(apply "$src/$file" "$line" "$col" "$old" "$new" "$kind"); then
    verdict=skipped
  elif ! build_folder "$folder" >/dev/null 2>&1; then
    verdict=uncompiled
  else
    log=$work/logs/$n.log
    if run_folder_tests "$folder" "$log"; then
      # it passed its folder's tests: built whole and run against everything
      if ! cmake --build "$build" -j"$jobs" >"$log" 2>&1; then
        verdict=uncompiled
      elif run_tests "$log"; then
        verdict=survived
      fi
    fi
    if [ "$verdict" = uncompiled ]; then
      rm -f "$log"
    elif [ "$verdict" = survived ]; then
      rm -f "$log"
      is_equivalent "$file" "$line" "${change%%$'\t'*}" "${change#*$'\t'}" && verdict=equivalent
    else
      by=$(awk '/tests FAILED:/ { getline; sub(/^[ \t]*[0-9]+ - /, ""); print; exit }' "$log")
      [ -z "$by" ] && by=$(grep -m1 -E '^FAIL |allocation-failure sweep' "$log" | cut -c1-100 || true)
      [ -z "$by" ] && by="(time limit or crash, see logs/$n.log)"
    fi
  fi
  cp "$root/$file" "$src/$file"
  rm -f "$marker"
  printf '%3d/%d %-10s %s:%s  %s -> %s (%s)%s\n' "$n" "$count" "$verdict" "$file" "$line" "$old" "$new" "$kind" \
    "${by:+  by $by}"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$verdict" "$file" "$line" "$col" "$old" "$new" "$kind" "$by" \
    "${change:-$'\t'}" >>"$work/results.tsv"
done <"$work/mutants.tsv"
cmake --build "$build" -j"$jobs" >/dev/null 2>&1 || true
report
exit 0
}
