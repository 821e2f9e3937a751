#!/usr/bin/env python3
"""Embeds web page files gzip-compressed into a C++ source file.

usage: embed_web.py <out.cpp> <qualified function name> <dir> <policy file> <file>...
       embed_web.py --page <dir> <policy file> <file>...

A file named <name>.list is served as <name>: the files it lists (one a line, relative to
the list's directory; blank lines and lines starting with # are skipped), joined in that
order. This is how the page's one script is made from its parts.

One of the files must be index.html with exactly one inline <script> (one without a
src attribute). The policy file holds the page's content security policy, with a
script-src directive; the SHA-256 source expression of that inline script is added to
script-src, so that the policy admits that script and nothing else inline. The build
fails otherwise.

--page writes, as JSON on standard output, what the window serves: {"policy": <the
Content-Security-Policy of index.html>, "files": {"/<name>": <text>, ...}}. The page
tests serve exactly that.
"""
import base64
import gzip
import hashlib
import html.parser
import json
import os
import sys

MIME = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
LIST_SUFFIX = ".list"


class InlineScripts(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts = []
        self._current = None

    def handle_starttag(self, tag, attrs):
        if tag == "script":
            has_src = any(name == "src" for name, _ in attrs)
            self._current = None if has_src else []

    def handle_data(self, data):
        if self._current is not None:
            self._current.append(data)

    def handle_endtag(self, tag):
        if tag == "script":
            if self._current is not None:
                self.scripts.append("".join(self._current))
            self._current = None


def inline_script_hash(text):
    parser = InlineScripts()
    parser.feed(text)
    parser.close()
    if len(parser.scripts) != 1:
        sys.exit(f"embed_web: index.html must hold exactly one inline <script>, found {len(parser.scripts)}")
    # The HTML parser normalises line breaks before the browser hashes the script's text.
    body = parser.scripts[0].replace("\r\n", "\n").replace("\r", "\n")
    digest = hashlib.sha256(body.encode("utf-8")).digest()
    return "sha256-" + base64.b64encode(digest).decode("ascii")


def page_policy(policy_path, script_hash):
    """The policy file's directives, with the inline script's hash source added to script-src."""
    with open(policy_path, encoding="utf-8") as f:
        text = " ".join(line.strip() for line in f if line.strip() and not line.lstrip().startswith("#"))
    directives = [d.strip() for d in text.split(";") if d.strip()]
    found = 0
    for i, directive in enumerate(directives):
        if directive.split()[0] == "script-src":
            directives[i] = f"{directive} '{script_hash}'"
            found += 1
    if found != 1:
        sys.exit(f"embed_web: {policy_path} must hold exactly one script-src directive, found {found}")
    return "; ".join(directives)


def read_file(root, rel):
    """The served path of a file and its bytes: a .list joined from its parts."""
    path = os.path.join(root, rel)
    if not rel.endswith(LIST_SUFFIX):
        with open(path, "rb") as f:
            return rel, f.read()
    base = os.path.dirname(path)
    parts = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name = line.strip()
            if name == "" or name.startswith("#"):
                continue
            with open(os.path.join(base, name), "rb") as part:
                data = part.read()
            if not data.endswith(b"\n"):
                data += b"\n"
            parts.append(data)
    if not parts:
        sys.exit(f"embed_web: {rel} lists no files")
    return rel[: -len(LIST_SUFFIX)], b"".join(parts)


def read_page(root, policy_path, files):
    """The served files as (path, bytes), and the policy for index.html."""
    page, script_hash = [], None
    for rel in files:
        served, raw = read_file(root, rel)
        if os.path.splitext(served)[1] not in MIME:
            sys.exit(f"embed_web: no content type known for {served}")
        if served == "index.html":
            script_hash = inline_script_hash(raw.decode("utf-8"))
        page.append((served, raw))
    if script_hash is None:
        sys.exit("embed_web: index.html is not among the files")
    return page, page_policy(policy_path, script_hash)


def c_bytes(data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append(",".join(str(b) for b in data[i:i + 20]))
    return ",\n".join(lines)


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_source(out, function, page, policy):
    namespace, _, name = function.rpartition("::")
    arrays, entries = [], []
    for index, (served, raw) in enumerate(page):
        packed = gzip.compress(raw, compresslevel=9, mtime=0)
        mime = MIME[os.path.splitext(served)[1]]
        arrays.append(f"const unsigned char file{index}[] = {{\n{c_bytes(packed)}\n}};")
        entries.append(f'  {{"/{served}", "{mime}", file{index}, sizeof file{index}, {len(raw)}}},')
    text = "\n".join([
        "// Generated by embed_web.py from the page files; do not edit.",
        '#include "shell/assets.h"',
        "",
        "namespace {",
        *arrays,
        "const larkspan_shell::Asset files[] = {",
        *entries,
        "};",
        "}  // namespace",
        "",
        f"namespace {namespace} {{" if namespace else "",
        f"const larkspan_shell::AssetTable& {name}() {{",
        f'  static const larkspan_shell::AssetTable table{{files, {c_string(policy)}}};',
        "  return table;",
        "}",
        f"}}  // namespace {namespace}" if namespace else "",
        "",
    ])
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out)


def main():
    args = sys.argv[1:]
    if len(args) >= 4 and args[0] == "--page":
        page, policy = read_page(args[1], args[2], args[3:])
        files = {"/" + served: raw.decode("utf-8") for served, raw in page}
        json.dump({"policy": policy, "files": files}, sys.stdout)
        return
    if len(args) < 5:
        sys.exit(__doc__)
    out, function, root, policy_path, files = args[0], args[1], args[2], args[3], args[4:]
    page, policy = read_page(root, policy_path, files)
    write_source(out, function, page, policy)


if __name__ == "__main__":
    main()
