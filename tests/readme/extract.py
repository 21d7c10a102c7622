#!/usr/bin/env python3
"""Turns the example programs of README.md into sources the tests compile.

extract.py README OUTDIR: writes readme_c.c, readme_cxx.cpp and readme_echo.cpp. Each is
the first fenced block of its language under its heading, taken verbatim; only what a
snippet leaves out (a main around statements, the includes, the port) is added around it.
Exits 1 with a message naming the block when the README no longer has it.
"""
import pathlib
import sys


def block(text, heading, lang):
    lines = text.splitlines()
    try:
        start = lines.index(heading)
    except ValueError:
        raise SystemExit(f"README: no heading '{heading}'")
    level = heading.split(" ")[0]
    for i in range(start + 1, len(lines)):
        line = lines[i]
        if line.startswith("#") and len(line.split(" ")[0]) <= len(level):
            break  # the next section of the same or a higher level
        if line == "```" + lang:
            end = lines.index("```", i + 1)
            return lines[i + 1:end]
    raise SystemExit(f"README: no ```{lang} block under '{heading}'")


def wrap_statements(code, result):
    """Includes stay at the top; the statements become the body of main."""
    includes = [l for l in code if l.startswith("#include")]
    body = [l for l in code if not l.startswith("#include")]
    while body and not body[0].strip():
        body.pop(0)
    return "\n".join(includes + ["", "int main(void) {"] + ["  " + l for l in body] +
                     [f"  return {result};", "}", ""])


def main():
    readme, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    text = readme.read_text(encoding="utf-8")
    out.mkdir(parents=True, exist_ok=True)

    c = block(text, "## Using the library", "c")
    (out / "readme_c.c").write_text(wrap_statements(c, "ul != NULL && ul->nCode == 0x554C ? 0 : 1"))
    cxx = block(text, "## Using the library", "cpp")
    (out / "readme_cxx.cpp").write_text(wrap_statements(cxx, "ts != nullptr ? 0 : 1"))

    echo = "\n".join(block(text, "### Associations and DIMSE", "cpp"))
    fixed = 'u"127.0.0.1", 104)'
    if echo.count(fixed) != 1:
        raise SystemExit(f"README: the C-ECHO example no longer connects with {fixed}")
    # The test's acceptor listens on a port the system chose.
    echo = echo.replace(fixed, 'u"127.0.0.1", ReadmePort())')
    head = ("#include <VKDicom/VDicomNet.hpp>\n\n#include <cstdlib>\n\n"
            "static V_UINT16 ReadmePort() {\n"
            "  const char* p = std::getenv(\"VK_README_PORT\");\n"
            "  return V_UINT16(p ? std::atoi(p) : 104);\n"
            "}\n\n")
    (out / "readme_echo.cpp").write_text(head + echo + "\n")


if __name__ == "__main__":
    main()
