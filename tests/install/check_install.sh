#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks what a desktop needs:
# the program, a valid desktop entry and the icon it names; and that nothing
# else is installed but the manual pages and the package's documents.
set -euo pipefail

build_dir=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

DESTDIR="$dest" cmake --install "$build_dir" --prefix /usr > /dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

bin="$dest/usr/bin/Kelvadrin"
cli="$dest/usr/bin/kelvadrin-cli"
entry="$dest/usr/share/applications/kelvadrin.desktop"
icon="$dest/usr/share/icons/hicolor/scalable/apps/kelvadrin.svg"

[[ -x $bin ]] || fail "no executable $bin"
file -b "$bin" | grep -q ELF || fail "$bin is not a program"
[[ -x $cli ]] || fail "no executable $cli"
"$cli" --version | grep -q '^kelvadrin-cli ' || fail "$cli does not answer --version"
[[ -f $entry ]] || fail "no desktop entry"
[[ -f $icon ]] || fail "no icon"

desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"

value() { sed -n "s/^$1=//p" "$entry"; }
[[ $(value Name) == Kelvadrin ]] || fail "Name is '$(value Name)'"
[[ $(value Exec) == Kelvadrin ]] || fail "Exec is '$(value Exec)'"
[[ $(value Categories) == "Graphics;Photography;" ]] || fail "Categories is '$(value Categories)'"
[[ -n $(value Comment) ]] || fail "no English comment"
[[ -n $(value 'Comment\[ja\]') ]] || fail "no Japanese comment"
[[ $(value Icon) == kelvadrin ]] || fail "Icon is '$(value Icon)', not the installed icon's name"

python3 -c 'import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
sys.exit(0 if root.tag.endswith("svg") else 1)' "$icon" || fail "the icon is not an SVG document"

# Nothing else: no test, benchmark or library files in the install.
extra=$(cd "$dest" && find . -type f | sort | grep -v -x -e ./usr/bin/Kelvadrin -e ./usr/bin/kelvadrin-cli \
  -e ./usr/share/applications/kelvadrin.desktop \
  -e ./usr/share/icons/hicolor/scalable/apps/kelvadrin.svg \
  -e ./usr/share/man/man1/kelvadrin-cli.1.gz -e ./usr/share/man/man1/Kelvadrin.1.gz \
  -e ./usr/share/doc/kelvadrin/changelog.gz -e ./usr/share/doc/kelvadrin/copyright || true)
[[ -z $extra ]] || fail "unexpected files installed: $extra"
echo "install ok"
