#!/usr/bin/env python3
"""Share of each document's own words that a content search finds.

words_found.py HELPER DOCUMENT_DIR... [--sample N] [--keywords]

Indexes the documents with the helper (a fresh server tree, one account),
takes each document's words as an independent extractor gives them, samples
up to N of them (default 40) spread evenly over the document, and searches
each one alone with the `content` field: a word counts as found when the
document is among the results. With --keywords, the share of all its words
that the returned `content_keywords` hold is printed beside it.

Independent extractors: `mutool` for PDF; an ElementTree parse of the office
and OpenDocument members; `unrtf` for RTF; Python's HTML parser for HTML and
the chapters of an EPUB; Python's e-mail parser for messages (subject, from,
to, text parts, attachment names); for the Office 97-2003 formats LibreOffice
(headless: .doc converted to text, .ppt to OpenDocument and read as .odp is)
and xlrd for .xls (cell values as stored, as the xlsx reference takes them:
numbers, text, booleans as TRUE/FALSE, errors as Excel shows them, sheet
names, comments); `--legacy catdoc` takes the catdoc package's programs
instead (`catdoc`, `xls2csv`, `catppt`), `--legacy antiword` or
`--legacy wv` `antiword` or wv's `wvWare -x wvText.xml` for .doc and catdoc's
for the others; the text itself for plain text. A word is
what the keyword rule calls one: a run of Unicode word characters,
lower-cased, of at least 2 bytes.
"""
import argparse
import email
import email.policy
import html.parser
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from helper import Helper, install, search_request  # noqa: E402

WORD = re.compile(r"\w+")
TYPES = ("docx", "xlsx", "pptx", "pdf", "txt", "csv", "md", "odt", "ods", "odp", "rtf", "html", "htm",
         "xhtml", "epub", "eml", "doc", "xls", "ppt")
# LibreOffice's conversion of one document; longer is a hang (it hangs on
# the project's hostile piece-table sample), and the document gets no words.
LIBREOFFICE_SECONDS = 60
LEGACY_REFERENCE = "libreoffice"
LEGACY = {"doc": ["catdoc", "-d", "utf-8", "-w"], "xls": ["xls2csv", "-d", "utf-8", "-q", "0"],
          "ppt": ["catppt", "-d", "utf-8"]}


def words_in_order(text):
    seen = {}
    for w in WORD.findall(text.lower()):
        if len(w.encode()) >= 2 and w not in seen:
            seen[w] = len(seen)
    return list(seen)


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


class HtmlText(html.parser.HTMLParser):
    BLOCKS = {"p", "div", "br", "li", "td", "th", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "title", "pre"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skip += 1
        if tag in self.BLOCKS:
            self.out.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style") and self.skip:
            self.skip -= 1
        if tag in self.BLOCKS:
            self.out.append("\n")

    def handle_data(self, data):
        if not self.skip:
            self.out.append(data)


def html_text(data):
    if isinstance(data, bytes):
        data = data.decode("utf-8", errors="replace")
    parser = HtmlText()
    parser.feed(data)
    parser.close()
    return "".join(parser.out)


def message_text(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    parts = [str(message.get(h, "")) for h in ("subject", "from", "to")]
    for part in message.walk():
        if part.is_multipart():
            continue
        name = part.get_filename()
        if name:
            parts.append(name)
        kind = part.get_content_type()
        if kind in ("text/plain", "text/html") and part.get_content_disposition() != "attachment":
            try:
                content = part.get_content()
            except (LookupError, ValueError):
                content = part.get_payload(decode=True).decode("utf-8", errors="replace")
            parts.append(html_text(content) if kind == "text/html" else content)
    return "\n".join(parts)


def libreoffice_text(path, scratch):
    """A .doc as LibreOffice's plain text, a .ppt as its OpenDocument slides and notes."""
    target = "txt:Text" if path.suffix.lower() == ".doc" else "odp"
    # Its own profile, and its own process group: a hostile document can hang
    # it, and its launcher leaves the converting process behind.
    command = ["soffice", "--headless", "-env:UserInstallation=file://%s/profile" % scratch,
               "--convert-to", target, "--outdir", scratch, str(path.resolve())]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=scratch,
                               start_new_session=True)
    try:
        process.wait(timeout=LIBREOFFICE_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return ""
    converted = pathlib.Path(scratch) / (path.stem + (".txt" if target.startswith("txt") else ".odp"))
    if not converted.exists():
        return ""
    if target == "odp":
        return odf_text(zipfile.ZipFile(converted).read("content.xml"))
    # LibreOffice writes Word's optional hyphen as U+00AD, which shows only
    # where a line breaks: the word is one word.
    return converted.read_text(encoding="utf-8", errors="replace").replace("\u00ad", "")


def xlrd_text(path):
    """A workbook's sheet names, cell values as stored and comments, through xlrd."""
    try:
        import xlrd
    except ImportError:  # Debian's python3-xlrd, when another Python runs this
        sys.path.append("/usr/lib/python3/dist-packages")
        import xlrd
    try:
        book = xlrd.open_workbook(str(path), on_demand=False)
    except Exception:  # xlrd's own errors for what it cannot read
        return ""
    out = []
    for sheet in book.sheets():
        out.append(sheet.name)
        for row in range(sheet.nrows):
            for column in range(sheet.ncols):
                cell = sheet.cell(row, column)
                if cell.ctype in (xlrd.XL_CELL_NUMBER, xlrd.XL_CELL_DATE):
                    value = cell.value
                    out.append(str(int(value)) if value == int(value) and abs(value) < 1e15 else repr(value))
                elif cell.ctype == xlrd.XL_CELL_TEXT:
                    out.append(cell.value)
                elif cell.ctype == xlrd.XL_CELL_BOOLEAN:
                    out.append("TRUE" if cell.value else "FALSE")
                elif cell.ctype == xlrd.XL_CELL_ERROR:
                    out.append(xlrd.error_text_from_code.get(cell.value, ""))
        out.extend(note.text for note in getattr(sheet, "cell_note_map", {}).values())
    return "\n".join(out)


def independent_text(path):
    suffix = path.suffix.lower()[1:]
    if suffix in LEGACY and LEGACY_REFERENCE == "libreoffice":
        if suffix == "xls":
            return xlrd_text(path)
        with tempfile.TemporaryDirectory() as scratch:
            return libreoffice_text(path, scratch)
    if suffix in LEGACY:
        # wvWare writes the pictures it meets to its working folder.
        with tempfile.TemporaryDirectory() as scratch:
            return subprocess.run(LEGACY[suffix] + [str(path.resolve())], capture_output=True,
                                  cwd=scratch).stdout.decode("utf-8", "replace")
    if suffix in ("txt", "csv", "md", "log"):
        return path.read_text(encoding="utf-8", errors="replace")
    if suffix == "pdf":
        return subprocess.run(["mutool", "draw", "-q", "-F", "txt", "-o", "-", str(path)], capture_output=True,
                              check=False).stdout.decode("utf-8", errors="replace")
    if suffix == "rtf":
        raw = subprocess.run(["unrtf", "--nopict", "--text", str(path)], capture_output=True, check=False).stdout
        # unrtf writes a document's 8-bit code page through as it is.
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            text = raw.decode("cp1252", errors="replace")
        # unrtf heads its text with the document's properties and a rule, and
        # says what it skipped in "###" comments.
        body = text.split("-----------------\n", 1)[-1]
        return "\n".join(line.split("###", 1)[0] for line in body.splitlines())
    if suffix in ("html", "htm", "xhtml"):
        return html_text(path.read_bytes())
    if suffix == "eml":
        return message_text(path.read_bytes())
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
    elif suffix == "epub":
        for name in names:
            if re.search(r"\.(x?html?)$", name, re.I):
                parts.append(html_text(archive.read(name)))
    return "\n".join(parts)


def sample(words, count):
    if len(words) <= count:
        return words
    return [words[i * len(words) // count] for i in range(count)]


def answer_rows(answer):
    payload = answer[answer.index('data="') + 6:answer.rindex('";}')]
    return json.loads(payload.replace('\\"', '"').replace("\\\\", "\\"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("helper")
    parser.add_argument("directories", nargs="+")
    parser.add_argument("--sample", type=int, default=40)
    parser.add_argument("--keywords", action="store_true")
    parser.add_argument("--legacy", choices=("libreoffice", "catdoc", "antiword", "wv"), default="libreoffice")
    args = parser.parse_args()
    global LEGACY_REFERENCE
    LEGACY_REFERENCE = args.legacy
    if args.legacy == "antiword":
        LEGACY["doc"] = ["antiword", "-m", "UTF-8.txt", "-w", "0"]
    elif args.legacy == "wv":
        LEGACY["doc"] = ["wvWare", "--charset=utf-8", "-x", "/usr/share/wv/wvText.xml"]
    documents = sorted(p for d in args.directories for p in pathlib.Path(d).iterdir()
                       if p.is_file() and p.suffix.lower()[1:] in TYPES)
    by_type = {}
    with tempfile.TemporaryDirectory() as base:
        base = pathlib.Path(base)
        storage = base / "Accounts" / "words.macnt" / "account.web"
        storage.mkdir(parents=True)
        for document in documents:
            shutil.copy(document, storage / document.name)
        installed = install(args.helper, str(base), {"basedir": str(base)})
        with Helper(installed) as helper:
            keywords = {}
            if args.keywords:
                helper.request("USER words REQ {command=fetchFilesIndex;}")
                rows = json.loads((storage / "private" / "index" / "sync_files_added.json").read_text())["added"]
                keywords = {row["name"]: set(row["content_keywords"].split()) for row in rows}
            print("| Document | Words | Sampled | Found by search |" + (" In keywords |" if args.keywords else ""))
            print("|---|---|---|---|" + ("---|" if args.keywords else ""))
            for document in documents:
                own = words_in_order(independent_text(document))
                chosen = sample(own, args.sample)
                found = 0
                for word in chosen:
                    rows = answer_rows(helper.request(search_request("words", word, "content")))
                    found += any(row["name"] == document.name for row in rows)
                share = found / len(chosen) if chosen else 1.0
                by_type.setdefault(document.suffix.lower()[1:], []).append(share)
                line = "| %s | %d | %d | %.3f |" % (document.name, len(own), len(chosen), share)
                if args.keywords:
                    held = len(set(own) & keywords.get(document.name, set())) / len(own) if own else 1.0
                    line += " %.3f |" % held
                print(line, flush=True)
    print()
    print("| Type | Documents | Average found | Lowest |")
    print("|---|---|---|---|")
    for suffix, shares in sorted(by_type.items()):
        print("| %s | %d | %.3f | %.3f |" % (suffix, len(shares), sum(shares) / len(shares), min(shares)))


if __name__ == "__main__":
    sys.exit(main())
