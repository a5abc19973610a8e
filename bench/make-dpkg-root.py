#!/usr/bin/env python3
"""Writes a dpkg database of N installed packages under ROOT/var/lib/dpkg.

usage: bench/make-dpkg-root.py N ROOT

The stanzas have the fields and lengths of an ordinary Debian system
(maintainer, source, homepage, a two-line description, dependencies) and each
package a file list of a dozen paths, so that both the collector and
dpkg-query do the work they do on a real machine. The output is the same for
the same N (fixed seed); every file is dated an hour back, so that none is too
recent to be kept by the collector's cache.
"""
import os
import random
import sys
import time
from pathlib import Path

STEMS = ["gtk", "qt", "xml", "ssl", "glib", "perl", "python3", "ruby", "font", "gnome", "kde", "x11", "mesa",
         "pulse", "alsa", "curl", "sqlite", "boost", "icu", "poppler", "tex", "golang", "node", "rust", "java"]
WORDS = ["core", "common", "data", "utils", "dev", "doc", "bin", "tools", "plugins", "runtime", "extra", "base"]
TEAMS = [("Debian GNOME Maintainers", "pkg-gnome-maintainers@lists.alioth.debian.org"),
         ("Debian Qt/KDE Maintainers", "debian-qt-kde@lists.debian.org"),
         ("Debian Perl Group", "pkg-perl-maintainers@lists.alioth.debian.org"),
         ("Debian Python Team", "team+python@tracker.debian.org"),
         ("Debian X Strike Force", "debian-x@lists.debian.org"),
         ("Debian Med Packaging Team", "debian-med-packaging@lists.alioth.debian.org"),
         ("Jane Doe", "jane@example.org")]
SUMMARIES = ["shared library for {s} {w} handling", "{s} {w} files for the desktop environment",
             "command-line tools to work with {s} data", "development files for the {s} {w} library",
             "documentation and examples of {s}", "{s} bindings and {w} modules"]


def main() -> int:
    if len(sys.argv) != 3 or not sys.argv[1].isdigit():
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    count, root = int(sys.argv[1]), Path(sys.argv[2])
    admin = root / "var/lib/dpkg"
    info = admin / "info"
    info.mkdir(parents=True, exist_ok=True)
    for sub in ("updates", "triggers", "alternatives"):
        (admin / sub).mkdir(exist_ok=True)
    for empty in ("available", "diversions", "statoverride"):
        (admin / empty).write_bytes(b"")
    rng = random.Random(count)
    stanzas = []
    for i in range(count):
        stem, word = rng.choice(STEMS), rng.choice(WORDS)
        source = f"{stem}-{word}{i % 97}"
        name = f"lib{source}-{i}" if rng.random() < 0.6 else f"{source}-{i}"
        team, mail = rng.choice(TEAMS)
        version = (f"{rng.randint(0, 9)}.{rng.randint(0, 40)}.{rng.randint(0, 20)}-{rng.randint(1, 9)}"
                   + rng.choice(["", "+deb12u1", "+b1", "~bpo12+1"]))
        summary = rng.choice(SUMMARIES).format(s=stem, w=word)
        stanzas.append(
            f"Package: {name}\n"
            "Status: install ok installed\n"
            f"Priority: optional\nSection: {rng.choice(['libs', 'utils', 'devel', 'doc', 'x11'])}\n"
            f"Installed-Size: {rng.randint(8, 90000)}\n"
            f"Maintainer: {team} <{mail}>\n"
            "Architecture: amd64\n"
            f"Source: {source}\n"
            f"Version: {version}\n"
            f"Depends: libc6 (>= 2.34), lib{stem}-common (= {version})\n"
            f"Description: {summary}\n"
            f" This package provides the {word} part of {stem}; it is pulled in by\n"
            " other packages and is of little use on its own.\n"
            f"Homepage: https://{stem}.example.org/{word}\n\n")
        dirs = ["/.", "/usr", "/usr/share", "/usr/share/doc", f"/usr/share/doc/{name}",
                "/usr/lib", "/usr/lib/x86_64-linux-gnu", f"/usr/lib/x86_64-linux-gnu/{stem}"]
        files = [f"/usr/share/doc/{name}/copyright", f"/usr/share/doc/{name}/changelog.Debian.gz",
                 f"/usr/lib/x86_64-linux-gnu/{stem}/{name}.so.{i % 7}", f"/etc/{name}.conf"]
        (info / f"{name}.list").write_text("\n".join(dirs + files) + "\n")
    (admin / "status").write_text("".join(stanzas))
    back = time.time() - 3600
    for path in [admin, info, *admin.iterdir(), *info.iterdir()]:
        os.utime(path, (back, back))
    return 0


if __name__ == "__main__":
    sys.exit(main())
