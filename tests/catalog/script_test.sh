#!/usr/bin/env bash
# scripts/catalog: a good list becomes the grouped catalogue text without
# descriptions; a broken one is refused with its line and reason and leaves
# the output alone.
set -euo pipefail
python=$1 script=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir"
printf '2 1210 Fri Apr 17 17:19:01 2026\n\nsim/a/one\tint\ty\tboolean\tsecret words\nsim/a/two\tfloat[2][3]\tn\t\t\nsim/b/three\tbyte[]\tn\n' > "$dir/good.txt"
"$python" "$script" "$dir/good.txt" "$dir/out.cpp" > /dev/null
grep -q $'^sim/a/$' "$dir/out.cpp"
grep -q $'^one\tint\ty\tboolean$' "$dir/out.cpp"
grep -q $'^two\tfloat\\[2\\]\\[3\\]\tn$' "$dir/out.cpp"
grep -q $'^sim/b/$' "$dir/out.cpp"
if grep -q secret "$dir/out.cpp"; then
  echo "the description was kept"; exit 1
fi

printf '2 1210 x\n\nsim/a\tint\ty\nsim/b\tfloat[x]\ty\n' > "$dir/bad.txt"
echo untouched > "$dir/kept.cpp"
if "$python" "$script" "$dir/bad.txt" "$dir/kept.cpp" 2> "$dir/err"; then
  echo "accepted a broken list"; exit 1
fi
grep -q "bad.txt:4: unknown type 'float\[x\]'" "$dir/err"
grep -qx untouched "$dir/kept.cpp"
echo ok
