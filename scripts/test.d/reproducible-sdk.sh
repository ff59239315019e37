#!/bin/sh
# The armhf SDK archive depends on the sources alone: make sdk's own build
# (build/sdk-armhf) and a fresh build of a copy of the tree in another
# directory, under another umask, give byte-identical archives. When they
# differ, prints each member whose metadata or contents differ.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Both builds take the time of the same commit (the copy has no history).
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

first=$(SDK_OUT_DIR="$tmp/first" "$top/scripts/sdk.sh")

# The tracked files as they are in the work tree, elsewhere; the shared
# dependency cache (wolfSSL) is reused, not rebuilt.
copy=$tmp/another-source-tree
mkdir "$copy"
git -C "$top" ls-files -z | tar -C "$top" --null -T - --no-recursion --ignore-failed-read -cf - 2>/dev/null \
  | tar -C "$copy" -xf -
ln -s "$(readlink -f "$top/.deps")" "$copy/.deps"
second=$(umask 002 && SDK_BUILD_DIR="$copy/out/sdk" SDK_OUT_DIR="$tmp/second" "$copy/scripts/sdk.sh")

if cmp -s "$first" "$second"; then
  echo "reproducible-sdk: two builds give the same $(basename "$first") ($(wc -c <"$first") bytes)"
  exit 0
fi

# What differs: the entries' order and metadata (tar's listing) and the
# regular files' contents.
for side in first second; do
  archive=$(eval echo "\$$side")
  tar -tvzf "$archive" --numeric-owner --full-time >"$tmp/$side.order"
  LC_ALL=C sort -k6 "$tmp/$side.order" >"$tmp/$side.list"
  mkdir "$tmp/$side.tree"
  tar -C "$tmp/$side.tree" -xzf "$archive"
  (cd "$tmp/$side.tree" && find . -type f | LC_ALL=C sort | xargs -r sha256sum) >"$tmp/$side.sums"
done
echo "reproducible-sdk: the two archives differ"
if ! cmp -s "$tmp/first.list" "$tmp/second.list"; then
  echo "entries (tar -tv) differ:"
  diff "$tmp/first.list" "$tmp/second.list" | grep '^[<>]' || true
elif ! cmp -s "$tmp/first.order" "$tmp/second.order"; then
  echo "the same entries in another order"
fi
changed=$(LC_ALL=C join -j 2 "$tmp/first.sums" "$tmp/second.sums" | awk '$2 != $3 { print "  " $1 }')
if [ -n "$changed" ]; then
  echo "members whose contents differ:"
  echo "$changed"
fi
exit 1
