#!/usr/bin/env bash
# Builds the Debian package from a finished build and has Debian's own checker
# look at it: no error and no warning. Then the manual pages: both render
# without a groff warning, and the command line's page names every option that
# --help lists.
set -euo pipefail

build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build_dir/CPackConfig.cmake" > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack did not make the package"; }
deb=$(find "$work/out" -maxdepth 1 -name 'kelvadrin_*.deb' | head -n 1)
[[ -n $deb ]] || fail "no package in $work/out"

# Informational tags may stay; errors and warnings may not.
lintian --fail-on error,warning "$deb" > "$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log"; then fail "lintian reports errors or warnings"; fi

dpkg-deb -x "$deb" "$work/root"
for page in kelvadrin-cli Kelvadrin; do
  file="$work/root/usr/share/man/man1/$page.1.gz"
  [[ -f $file ]] || fail "no manual page $page.1.gz"
  LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" > /dev/null 2> "$work/man.log"
  [[ ! -s $work/man.log ]] || { cat "$work/man.log" >&2; fail "$page.1 renders with warnings"; }
  zcat "$file" | grep -q -E "^$page \\\\- " || fail "$page.1 has no NAME line for $page"
done

cli_page=$(zcat "$work/root/usr/share/man/man1/kelvadrin-cli.1.gz" | sed 's/\\-/-/g')
while read -r option; do
  grep -q -F -- "$option" <<< "$cli_page" || fail "the manual page does not describe $option"
done < <("$build_dir/src/kelvadrin-cli/kelvadrin-cli" --help | grep -o -E -- '--[a-z][a-z-]+' | sort -u)

version=$(dpkg-deb -f "$deb" Version)
zcat "$work/root/usr/share/doc/kelvadrin/changelog.gz" | head -n 1 | grep -q -F "kelvadrin ($version)" ||
  fail "the changelog does not begin with version $version"
head -n 1 "$work/root/usr/share/doc/kelvadrin/copyright" |
  grep -q -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
echo "package ok"
