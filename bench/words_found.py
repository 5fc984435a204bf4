#!/usr/bin/env python3
"""Share of each document's own words that a content search finds.

words_found.py HELPER DOCUMENT_DIR... [--before EXPECTED_DIR]

Indexes the documents with the helper (a fresh server tree, one account,
one sync that dumps every entry with its `content_keywords`) and compares
each document's keywords with the words an independent extractor finds in
it: an XML parse (ElementTree) of the office and OpenDocument members,
`pdftotext` for PDF, the text itself for plain text, and for the Office
97-2003 formats the catdoc package's programs (`catdoc` for .doc, `xls2csv`
for .xls, `catppt` for .ppt; `--legacy antiword` or `--legacy wv` takes
`antiword` or wv's `wvWare -x wvText.xml` for .doc). A word is what the
keyword rule calls one: a run of Unicode word characters, lower-cased, of at
least 2 bytes. With --before, the texts of EXPECTED_DIR/<name>.txt (what an
earlier version extracted) are scored the same way.
"""
import argparse
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

WORD = re.compile(r"\w+")


def words(text):
    return {w for w in WORD.findall(text.lower()) if len(w.encode()) >= 2}


def local(tag):
    return tag.rsplit("}", 1)[-1]


def xml_text(data, text_tags, paragraph_tags=("p",)):
    """Text of elements named in text_tags, paragraphs on their own lines."""
    out = []
    for element in ET.fromstring(data).iter():
        name = local(element.tag)
        if name in paragraph_tags:
            out.append("\n")
        if name in text_tags and element.text:
            out.append(element.text)
    return "".join(out)


def odf_text(data):
    out = []
    def walk(element):
        name = local(element.tag)
        if name in ("tracked-changes", "creator", "date", "note-citation", "font-face-decls", "automatic-styles"):
            return
        if name in ("p", "h", "table-cell"):
            out.append("\n")
        if name in ("s", "tab", "line-break"):
            out.append(" ")
        if element.text:
            out.append(element.text)
        for child in element:
            walk(child)
            if child.tail:
                out.append(child.tail)
    walk(ET.fromstring(data))
    return "".join(out)


LEGACY = {"doc": ["catdoc", "-d", "utf-8", "-w"], "xls": ["xls2csv", "-d", "utf-8", "-q", "0"],
          "ppt": ["catppt", "-d", "utf-8"]}


def independent_text(path):
    suffix = path.suffix.lower()[1:]
    if suffix in LEGACY:
        # wvWare writes the pictures it meets to its working folder.
        with tempfile.TemporaryDirectory() as scratch:
            return subprocess.run(LEGACY[suffix] + [str(path.resolve())], capture_output=True,
                                  cwd=scratch).stdout.decode("utf-8", "replace")
    if suffix in ("txt", "csv", "md", "log"):
        return path.read_text(encoding="utf-8", errors="replace")
    if suffix == "pdf":
        return subprocess.run(["pdftotext", "-enc", "UTF-8", str(path), "-"], capture_output=True,
                              text=True).stdout
    archive = zipfile.ZipFile(path)
    names = archive.namelist()
    parts = []
    if suffix == "docx":
        for name in names:
            if re.fullmatch(r"word/(document|header\d*|footer\d*|footnotes|endnotes|comments)\.xml", name):
                parts.append(xml_text(archive.read(name), ("t",)))
    elif suffix == "xlsx":
        for name in names:
            if name == "xl/sharedStrings.xml":
                parts.append(xml_text(archive.read(name), ("t",), ("si",)))
            elif re.fullmatch(r"xl/worksheets/sheet\d+\.xml", name):
                root = ET.fromstring(archive.read(name))
                for cell in root.iter():
                    if local(cell.tag) != "c":
                        continue
                    for child in cell.iter():
                        if local(child.tag) == "v" and cell.get("t") != "s" and child.text:
                            parts.append(child.text)
                        if local(child.tag) == "t" and child.text:
                            parts.append(child.text)
    elif suffix == "pptx":
        for name in names:
            if re.fullmatch(r"ppt/(slides/slide|notesSlides/notesSlide)\d+\.xml", name):
                parts.append(xml_text(archive.read(name), ("t",)))
    elif suffix in ("odt", "ods", "odp"):
        parts.append(odf_text(archive.read("content.xml")))
    return "\n".join(parts)


def keywords_by_name(helper, documents):
    with tempfile.TemporaryDirectory() as base:
        base = pathlib.Path(base)
        storage = base / "Accounts" / "words.macnt" / "account.web"
        storage.mkdir(parents=True)
        for document in documents:
            shutil.copy(document, storage / document.name)
        folder = base / "Helpers" / "norrith-helper"
        folder.mkdir(parents=True)
        shutil.copy(helper, folder / "norrith-helper")
        (folder / "norrith-helper.cfg").write_text("basedir = %s\n" % base)
        subprocess.run([str(folder / "norrith-helper")], input=b"1 USER words REQ {command=fetchFilesIndex;}\n2 QUIT\n",
                       capture_output=True, timeout=600, check=False)
        rows = json.loads((storage / "private" / "index" / "sync_files_added.json").read_text())["added"]
        return {row["name"]: set(row["content_keywords"].split()) for row in rows}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("directories", nargs="+")
    parser.add_argument("--before")
    parser.add_argument("--legacy", choices=("catdoc", "antiword", "wv"), default="catdoc")
    args = parser.parse_args()
    if args.legacy == "antiword":
        LEGACY["doc"] = ["antiword", "-m", "UTF-8.txt", "-w", "0"]
    elif args.legacy == "wv":
        LEGACY["doc"] = ["wvWare", "--charset=utf-8", "-x", "/usr/share/wv/wvText.xml"]
    documents = sorted(p for d in args.directories for p in pathlib.Path(d).iterdir()
                       if p.is_file() and p.suffix.lower()[1:] in
                       ("docx", "xlsx", "pptx", "pdf", "txt", "csv", "md", "odt", "ods", "odp", "doc", "xls", "ppt"))
    found = keywords_by_name(args.helper, documents)
    print("| Document | Words | Before | After |")
    print("|---|---|---|---|")
    for document in documents:
        own = words(independent_text(document))
        after = len(own & found.get(document.name, set())) / len(own) if own else 1.0
        before = "-"
        if args.before:
            expected = pathlib.Path(args.before) / (document.name + ".txt")
            if expected.exists():
                before = "%.3f" % (len(own & words(expected.read_text(encoding="utf-8"))) / len(own) if own else 1.0)
        print("| %s | %d | %s | %.3f |" % (document.name, len(own), before, after))


if __name__ == "__main__":
    sys.exit(main())
