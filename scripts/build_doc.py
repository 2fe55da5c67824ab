#!/usr/bin/env python3
"""Makes the package's compressed documents from their sources.

  build_doc.py man SOURCE OUTPUT.gz   a manual page
  build_doc.py gzip SOURCE OUTPUT.gz  any other file (the changelog)

Japanese has no spaces between words, and groff 1.22 breaks lines only at
spaces: the manual's Japanese text gets a break point (\\:) after every
character, and a line that ends in Japanese runs on into the next text line
without the space a newline would add. Compressed as `gzip -9n` does: no name,
no time stamp, so the package is the same from build to build.
"""
import gzip
import sys


def wide(ch):
    return ord(ch) > 0x7F


def manual(text):
    lines = text.split("\n")
    out = []
    for i, line in enumerate(lines):
        request = line.startswith(".") or line.startswith("'")
        if request:
            out.append(line)
            continue
        marked = "".join(ch + "\\:" if wide(ch) else ch for ch in line)
        following = lines[i + 1] if i + 1 < len(lines) else ""
        if (line and wide(line[-1]) and following and not following.startswith((".", "'"))
                and wide(following[0])):
            marked += "\\c"
        out.append(marked)
    return "\n".join(out)


def main():
    kind, source, output = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    if kind == "man":
        text = manual(text)
    elif kind != "gzip":
        sys.exit(f"unknown kind: {kind}")
    with open(output, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as z:
            z.write(text.encode("utf-8"))


if __name__ == "__main__":
    main()
