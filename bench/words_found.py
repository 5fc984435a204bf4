#!/usr/bin/env python3
"""Share of each document's own words that a content search finds.

words_found.py HELPER DOCUMENT_DIR... [--before EXPECTED_DIR]

Indexes the documents with the helper (a fresh server tree, one account,
one sync that dumps every entry with its `content_keywords`) and compares
each document's keywords, and what a content search of each of its words
finds in the index (the keywords alone, as searches did before the
`content_text` column, and the keywords with the words of the whole
document, as the `content` field searches now), with the words an
independent extractor finds in it: an XML parse (ElementTree) of the office and OpenDocument members,
`pdftotext` for PDF, the text itself for plain text. A word is what the
keyword rule calls one: a run of Unicode word characters, lower-cased, of at
least 2 bytes. With --before, the texts of EXPECTED_DIR/<name>.txt (what an
earlier version extracted) are scored the same way.
"""
import argparse
import json
import pathlib
import re
import shutil
import sqlite3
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


def independent_text(path):
    suffix = path.suffix.lower()[1:]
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
        index = storage / "private" / "index"
        rows = json.loads((index / "sync_files_added.json").read_text())["added"]
        keywords = {row["name"]: set(row["content_keywords"].split()) for row in rows}
        searched = {}
        db = sqlite3.connect(str(index / "files.db"))
        columns = [row[1] for row in db.execute("PRAGMA table_info(files)")]
        for name, column in (("keywords", "content_keywords"),
                             ("content", "{content_keywords content_text}" if "content_text" in columns
                              else "content_keywords")):
            searched[name] = lambda word, column=column: {
                found for (found,) in db.execute("SELECT name FROM files WHERE files MATCH ?",
                                                 ('%s: "%s"' % (column, word.replace('"', '""')),))}
        found = {}
        for document in documents:
            own = words(independent_text(document))
            found[document.name] = {
                "keywords": keywords.get(document.name, set()),
                "search before": {w for w in own if document.name in searched["keywords"](w)},
                "search after": {w for w in own if document.name in searched["content"](w)},
            }
        db.close()
        return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("directories", nargs="+")
    parser.add_argument("--before")
    args = parser.parse_args()
    documents = sorted(p for d in args.directories for p in pathlib.Path(d).iterdir()
                       if p.is_file() and p.suffix.lower()[1:] in
                       ("docx", "xlsx", "pptx", "pdf", "txt", "csv", "md", "odt", "ods", "odp"))
    found = keywords_by_name(args.helper, documents)
    print("| Document | Words | Before | Keywords | Search, keywords only | Search, content |")
    print("|---|---|---|---|---|---|")
    totals = {"keywords": [], "search before": [], "search after": []}
    for document in documents:
        own = words(independent_text(document))
        shares = {}
        for kind in totals:
            shares[kind] = len(own & found[document.name][kind]) / len(own) if own else 1.0
            totals[kind].append(shares[kind])
        before = "-"
        if args.before:
            expected = pathlib.Path(args.before) / (document.name + ".txt")
            if expected.exists():
                before = "%.3f" % (len(own & words(expected.read_text(encoding="utf-8"))) / len(own) if own else 1.0)
        print("| %s | %d | %s | %.3f | %.3f | %.3f |" % (document.name, len(own), before, shares["keywords"],
                                                        shares["search before"], shares["search after"]))
    print("| mean | | | %.3f | %.3f | %.3f |" % tuple(sum(v) / len(v) for v in totals.values()))


if __name__ == "__main__":
    sys.exit(main())
