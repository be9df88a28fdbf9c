#!/usr/bin/env python3
"""Finds a co_await whose operand is not a plain name.

g++ 12 destroys a temporary made inside a co_await expression twice (the
awaited task or future itself, a lambda turned into std::function, any
argument built in place), so every awaitable is named in a statement of its
own first: `auto pending = work(...); co_await pending;`.

Usage: check_awaits.py DIR...   (exit status 1 when one is found)
"""
import pathlib
import re
import sys

# A name not followed by a call, member access, subscript, scope or template.
NAMED = re.compile(r"\s*[A-Za-z_][A-Za-z0-9_]*\b(?!\s*(?:[(.\[{<]|->|::))")


def code_only(text):
    """The text with comments, string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' and i > 0 and text[i - 1] == "R":
            m = re.match(r'"([^(\s]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            j = n if end < 0 else end + len(m.group(1) if m else "") + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):  # not a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if j < n and text[j] == c:
                j += 1
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main(dirs):
    found = 0
    for root in dirs:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            code = code_only(path.read_text(encoding="utf-8", errors="replace"))
            for m in re.finditer(r"\bco_await\b", code):
                if not NAMED.match(code, m.end()):
                    line = code.count("\n", 0, m.start()) + 1
                    print(f"{path}:{line}: co_await on an unnamed temporary; name it first")
                    found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["Sources", "Tests"]))
