#!/usr/bin/env python3
"""Fetches the documents listed in bench/debian-corpus/SOURCES*.md.

debian_corpus.py fetch DEST [--cache DIR]

Each row names a Debian package, its version and a path inside it. The
package is downloaded once (`apt-get download package=version`, kept in the
cache folder), the file is taken out of its data archive, unpacked when it
ends in .gz, and stored in DEST under the row's file name. A document already
in DEST is kept.
"""
import argparse
import gzip
import pathlib
import re
import subprocess
import sys
import tempfile

SOURCES = pathlib.Path(__file__).with_name("debian-corpus")
ROW = re.compile(r"^\| ([^|]+?) \| ([a-z0-9.+-]+) \| ([^|]+?) \| ([^|]+?) \|")


def rows():
    lines = [line for table in sorted(SOURCES.glob("SOURCES*.md"))
             for line in table.read_text(encoding="utf-8").splitlines()]
    for line in lines:
        match = ROW.match(line)
        if match and match.group(1) != "File" and not match.group(1).startswith("-"):
            yield match.groups()


def package_file(cache, package, version):
    # apt names the file with the epoch's colon quoted.
    prefix = f"{package}_{version.replace(':', '%3a')}_"
    found = [p for p in cache.glob(f"{package}_*.deb") if p.name.startswith(prefix)]
    if found:
        return found[0]
    subprocess.run(["apt-get", "download", "-q", f"{package}={version}"], cwd=cache, check=True,
                   stdout=subprocess.DEVNULL)
    found = [p for p in cache.glob(f"{package}_*.deb") if p.name.startswith(prefix)]
    if not found:
        raise RuntimeError(f"apt-get download {package}={version} left no package")
    return found[0]


def take(deb, inner, target):
    with tempfile.TemporaryDirectory() as scratch:
        tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", scratch, "./" + inner], input=tar, check=True)
        data = (pathlib.Path(scratch) / inner).read_bytes()
    if inner.endswith(".gz"):
        data = gzip.decompress(data)
    target.write_bytes(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["fetch"])
    parser.add_argument("dest")
    parser.add_argument("--cache")
    args = parser.parse_args()
    dest = pathlib.Path(args.dest)
    dest.mkdir(parents=True, exist_ok=True)
    cache = pathlib.Path(args.cache) if args.cache else dest / ".packages"
    cache.mkdir(parents=True, exist_ok=True)
    cache.chmod(0o777)  # apt-get download drops to its own user to write here
    failed = 0
    for name, package, version, inner in rows():
        target = dest / name
        if target.exists():
            continue
        try:
            take(package_file(cache, package, version), inner, target)
        except (subprocess.CalledProcessError, RuntimeError, OSError) as error:
            failed += 1
            print(f"{name}: not fetched ({package} {version} {inner}): {error}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
