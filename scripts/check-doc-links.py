#!/usr/bin/env python3
"""Checks the links between the documents: every relative link of the
Markdown files names a file or folder of the source tree, and every #anchor
a heading of its document, as GitHub names headings.

    scripts/check-doc-links.py [FILE.md ...]

Without arguments it checks README.md, docs/*.md and every other Markdown
file of the source tree (outside build folders and the fuzz corpora).
Prints each broken link with its file and line; status 1 when there is one.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

FENCE = re.compile(r"^ {0,3}(```|~~~)")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t#]*$")
# [text](target) with the text on one or more lines; an image's ![...] too.
LINK = re.compile(r"\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*<?([^()\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$", re.M)
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)


def markdown_files():
    skip = ("build", ".git", "corpus")
    for path in sorted(ROOT.rglob("*.md")):
        parts = path.relative_to(ROOT).parts
        if any(p.startswith(skip) for p in parts[:-1]):
            continue
        yield path


def prose_lines(text):
    """The lines of text with fenced code blocks blanked, numbered from 1."""
    lines, fenced = [], False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            lines.append("")
            continue
        lines.append("" if fenced else line)
    return lines


def slug(heading):
    """GitHub's anchor of a heading: the text of its inline markup, lower
    case, without punctuation other than '-' and '_', spaces as '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "")
    text = re.sub(r"<[^>]+>", "", text)
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        names, seen = set(), {}
        for line in prose_lines(path.read_text(encoding="utf-8")):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            # Repeated headings get -1, -2, ... in order.
            n = seen.get(base, 0)
            seen[base] = n + 1
            names.add(base if n == 0 else f"{base}-{n}")
        text = path.read_text(encoding="utf-8")
        names.update(re.findall(r"<a\s+(?:name|id)=\"([^\"]+)\"", text))
        cache[path] = names
    return cache[path]


def links(path):
    """(line, target) of every link outside code."""
    lines = prose_lines(path.read_text(encoding="utf-8"))
    text = "\n".join(lines)
    # Code spans may hold brackets and parentheses that are not links; keep
    # their line breaks so that line numbers stay right.
    text = CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    found = []
    for pattern in (LINK, REFERENCE):
        for m in pattern.finditer(text):
            target = m.group(m.lastindex)
            found.append((text.count("\n", 0, m.start()) + 1, target))
    return sorted(found)


def check(path):
    problems = []
    for line, target in links(path):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
            continue  # http:, https:, mailto:
        file_part, _, anchor = target.partition("#")
        goal = (path.parent / file_part).resolve() if file_part else path
        where = f"{path.relative_to(ROOT)}:{line}: {target}"
        if not goal.exists():
            problems.append(f"{where}: no such file")
        elif anchor and goal.suffix == ".md" and anchor not in anchors(goal):
            problems.append(f"{where}: no heading '#{anchor}' in {goal.relative_to(ROOT)}")
        elif anchor and goal.suffix != ".md":
            problems.append(f"{where}: an anchor into a file that is not Markdown")
    return problems


def main(argv):
    files = [Path(a).resolve() for a in argv[1:]] or list(markdown_files())
    problems, count = [], 0
    for path in files:
        found = check(path)
        count += len(links(path))
        problems += found
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} broken links of {count} in {len(files)} files")
        return 1
    print(f"{count} links in {len(files)} files resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
