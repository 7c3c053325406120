#!/usr/bin/env bash
# Single-point mutants of driver/: each mutant changes one spot of one file
# (a relational or logical operator, a negated condition, a constant off by
# one, a deleted call, a returned status), is built in a scratch copy of the
# tree (plain build) and run against the test command's tests of the plain
# build. A mutant is killed when the build's tests fail; it survives when they
# all pass; one that does not compile is not counted.
#
#   scripts/mutants.sh [COUNT] [SEED]        (defaults: 50 mutants, seed 1)
#
# Prints each mutant's verdict, then the score by folder and the survivors
# (file:line, the change). MUTANT_JOBS build and test jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-50}
seed=${2:-1}
jobs=${MUTANT_JOBS:-4}
root=$(pwd)
work=${MUTANT_DIR:-$root/build-mutants}
mkdir -p "$work"
src=$work/src
build=$work/build

# A scratch copy of the sources, built once unmutated.
rsync -a --delete --exclude '/build*' --exclude '/.git' "$root/" "$src/"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
ctest --test-dir "$build" -j"$jobs" -L unit --timeout 300 >/dev/null ||
  { echo "the unmutated tree fails its tests"; exit 1; }

# The list of mutants: "file<TAB>line<TAB>column<TAB>old<TAB>new<TAB>kind".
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
for d, _, files in os.walk(os.path.join(src, 'driver')):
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

apply() {  # file line column old new kind -> writes the mutated file
  python3 - "$@" <<'EOF'
import sys
path, ln, col, old, new, kind = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
lines = open(path, encoding='utf-8').read().split('\n')
line = lines[ln - 1]
assert line[col:col + len(old)] == old, (line, old)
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
EOF
}

: >"$work/results.tsv"
n=0
while IFS=$'\t' read -r file line col old new kind; do
  n=$((n + 1))
  cp "$root/$file" "$src/$file"
  verdict=killed
  if ! apply "$src/$file" "$line" "$col" "$old" "$new" "$kind"; then
    verdict=skipped
  elif ! cmake --build "$build" -j"$jobs" >/dev/null 2>&1; then
    verdict=uncompiled
  elif ctest --test-dir "$build" -j"$jobs" -L unit --timeout 120 --stop-on-failure >/dev/null 2>&1; then
    verdict=survived
  fi
  cp "$root/$file" "$src/$file"
  printf '%3d/%d %-10s %s:%s  %s -> %s (%s)\n' "$n" "$count" "$verdict" "$file" "$line" "$old" "$new" "$kind"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$verdict" "$file" "$line" "$old" "$new" "$kind" >>"$work/results.tsv"
done <"$work/mutants.tsv"
cmake --build "$build" -j"$jobs" >/dev/null 2>&1 || true

echo
echo "== score by folder (killed / compiled)"
awk -F'\t' '$1 != "skipped" && $1 != "uncompiled" {
    split($2, p, "/"); f = p[1] "/" p[2]; total[f]++; if ($1 == "killed") killed[f]++; all++; if ($1 == "killed") k++ }
  END { for (f in total) printf "%-16s %3d / %3d  %5.1f %%\n", f, killed[f], total[f], 100 * killed[f] / total[f];
        if (all) printf "%-16s %3d / %3d  %5.1f %%\n", "all", k, all, 100 * k / all }' "$work/results.tsv" | sort
echo
echo "== survivors"
awk -F'\t' '$1 == "survived" { printf "%s:%s  %s -> %s (%s)\n", $2, $3, $4, $5, $6 }' "$work/results.tsv"
