#!/usr/bin/env python3
"""Writes the small sample documents of the formats that ../shared/corpus lacks.

Each is written here by hand, to the format's published structure, so that
the readers' tests have a document of every kind: an OpenDocument text,
spreadsheet and presentation, HTML, XHTML in an EPUB, RTF, and an e-mail
message with an attachment. Run it to make them again; the output is stable
(fixed member times), so the committed files only change with this script.
"""
import base64
import pathlib
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
TIME = (2026, 12, 17, 12, 0, 0)


def write_zip(name, members):
    with zipfile.ZipFile(HERE / name, "w") as archive:
        for member, text in members:
            info = zipfile.ZipInfo(member, TIME)
            # The mimetype member is stored, as the container formats ask.
            info.compress_type = zipfile.ZIP_STORED if member == "mimetype" else zipfile.ZIP_DEFLATED
            archive.writestr(info, text)


ODF_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
          'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" '
          'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
          'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" '
          'xmlns:dc="http://purl.org/dc/elements/1.1/" '
          'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" office:version="1.3"')


def odf(name, mimetype, body, styles_body=""):
    manifest = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">'
                '<manifest:file-entry manifest:full-path="/" manifest:media-type="%s"/>'
                '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
                '</manifest:manifest>' % mimetype)
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content %s>'
               '<office:font-face-decls><style:font-face style:name="Liberation Serif"/></office:font-face-decls>'
               '<office:automatic-styles><style:style style:name="T1" style:family="text"/></office:automatic-styles>'
               '<office:body>%s</office:body></office:document-content>' % (ODF_NS, body))
    styles = ('<?xml version="1.0" encoding="UTF-8"?><office:document-styles %s><office:styles>'
              '<number:date-style style:name="N1"><number:day/><number:text>.</number:text></number:date-style>'
              '</office:styles><office:master-styles>%s</office:master-styles></office:document-styles>'
              % (ODF_NS, styles_body))
    meta = ('<?xml version="1.0" encoding="UTF-8"?><office:document-meta %s><office:meta>'
            '<dc:title>Harbour survey</dc:title><meta:keyword>lighthouse</meta:keyword>'
            '<dc:creator>Ingrid Nilsen</dc:creator></office:meta></office:document-meta>' % ODF_NS)
    write_zip(name, [("mimetype", mimetype), ("META-INF/manifest.xml", manifest), ("content.xml", content),
                     ("styles.xml", styles), ("meta.xml", meta)])


odf("harbour-survey.odt", "application/vnd.oasis.opendocument.text",
    '<office:text><text:sequence-decls><text:sequence-decl text:name="Illustration"/></text:sequence-decls>'
    '<text:h text:outline-level="1">Harbour <text:span text:style-name="T1">sur</text:span>vey</text:h>'
    '<text:p>The pier at Fl&#248;ksand needs<text:s text:c="2"/>new&#160;timber &amp; rope'
    '<text:note text:note-class="footnote"><text:note-citation>1</text:note-citation>'
    '<text:note-body><text:p>Measured in March.</text:p></text:note-body></text:note>.</text:p>'
    '<text:list><text:list-item><text:p>Bollards</text:p></text:list-item>'
    '<text:list-item><text:p>Cleats<text:tab/>chains<text:line-break/>buoys</text:p></text:list-item></text:list>'
    '<table:table table:name="Costs"><table:table-row><table:table-cell><text:p>Timber</text:p></table:table-cell>'
    '<table:table-cell office:value-type="float" office:value="1250"><text:p>1250</text:p></table:table-cell>'
    '</table:table-row></table:table>'
    '<text:p>Reviewed<office:annotation><dc:creator>Reviewer</dc:creator><dc:date>2026-12-01</dc:date>'
    '<text:p>Check the depth</text:p></office:annotation> twice.</text:p>'
    '<text:tracked-changes><text:changed-region><text:deletion><text:p>withdrawn</text:p></text:deletion>'
    '</text:changed-region></text:tracked-changes></office:text>',
    '<style:master-page style:name="Standard"><style:header><text:p>Municipal harbour office</text:p></style:header>'
    '<style:footer><text:p>Page footer</text:p></style:footer></style:master-page>')

odf("tide-tables.ods", "application/vnd.oasis.opendocument.spreadsheet",
    '<office:spreadsheet><table:table table:name="Tides">'
    '<table:table-row><table:table-cell office:value-type="string"><text:p>Month</text:p></table:table-cell>'
    '<table:table-cell office:value-type="string"><text:p>High water</text:p></table:table-cell></table:table-row>'
    '<table:table-row><table:table-cell office:value-type="string"><text:p>Januar</text:p></table:table-cell>'
    '<table:table-cell office:value-type="float" office:value="3.25" table:formula="of:=[.C2]+1">'
    '<text:p>3,25</text:p></table:table-cell></table:table-row>'
    '<table:table-row table:number-rows-repeated="3"><table:table-cell table:number-columns-repeated="2"/>'
    '</table:table-row></table:table></office:spreadsheet>')

odf("ferry-briefing.odp", "application/vnd.oasis.opendocument.presentation",
    '<office:presentation><draw:page draw:name="page1"><draw:frame><draw:text-box>'
    '<text:p>Ferry briefing</text:p><text:list><text:list-item><text:p>Departures hourly</text:p>'
    '</text:list-item></text:list></draw:text-box></draw:frame>'
    '<presentation:notes><draw:frame><draw:text-box><text:p>Mention the winter timetable</text:p>'
    '</draw:text-box></draw:frame></presentation:notes></draw:page>'
    '<draw:page draw:name="page2"><draw:frame><draw:text-box><text:p>Questions</text:p>'
    '</draw:text-box></draw:frame></draw:page></office:presentation>')

HTML = ('<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>Allotment rules</title>'
        '<style>body { font-family: serif; } .hidden-rule { color: red }</style>'
        '<script>var trackingIdentifier = "x";</script></head>\n'
        '<body><h1>Allotment <em>ru</em>les</h1><p>Plots are watered before 9&nbsp;am &amp; after '
        '6&#160;pm.<br>Compost&mdash;only green waste.</p>'
        '<table><tr><td>Plot</td><td>Tenant</td></tr><tr><td>12</td><td>Zo&euml; Clarke</td></tr></table>'
        '<ul><li>Sheds</li><li>Greenhouses</li></ul>'
        '<noscript>Enable scripts</noscript><template><p>templatetext</p></template></body></html>\n')
(HERE / "allotment-rules.html").write_text(HTML, encoding="utf-8")

CHAPTER = ('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n'
           '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>%s</title></head>'
           '<body><h2>%s</h2><p>%s</p></body></html>')
CONTAINER = ('<?xml version="1.0"?><container version="1.0" '
             'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
             '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')
OPF = ('<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" '
       'unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
       '<dc:identifier id="id">urn:uuid:0</dc:identifier><dc:title>The Lamplighter</dc:title>'
       '<dc:creator>Maren Holt</dc:creator><dc:language>en</dc:language></metadata>'
       '<manifest><item id="c2" href="text/chapter%202.xhtml" media-type="application/xhtml+xml"/>'
       '<item id="c1" href="text/chapter1.xhtml" media-type="application/xhtml+xml"/>'
       '<item id="css" href="style.css" media-type="text/css"/></manifest>'
       '<spine><itemref idref="c1"/><itemref idref="c2"/></spine></package>')
write_zip("lamplighter.epub", [
    ("mimetype", "application/epub+zip"),
    ("META-INF/container.xml", CONTAINER),
    ("OEBPS/content.opf", OPF),
    ("OEBPS/text/chapter 2.xhtml", CHAPTER % ("Two", "Evening", "The wick caught at dusk &amp; burned.")),
    ("OEBPS/text/chapter1.xhtml", CHAPTER % ("One", "Morning", "Soot on every pane.")),
    ("OEBPS/style.css", "p { margin: 0 }"),
])

RTF = (r"{\rtf1\ansi\ansicpg1252\deff0{\fonttbl{\f0\froman Times New Roman;}{\f1\fswiss Arial;}}"
       r"{\colortbl;\red0\green0\blue0;}{\stylesheet{\s0 Normal;}}"
       r"{\info{\title Secret title}{\author Nobody}}{\*\generator Handwritten;}"
       "\n" r"\pard\plain\f0 Caf\'e9 m{\b enu} for the \ldblquote Winter fair\rdblquote\par"
       "\n" r"Prices in \u8364? and \uc2\u8470 ab numbers\uc1\par"
       r"{\field{\*\fldinst HYPERLINK \"http://example.invalid\"}{\fldrslt harbour link}}\par"
       r"\trowd\cellx1000\cellx2000 Soup\cell Bread\cell\row"
       r"{\pict\wmetafile8\picw10\pich10 0123456789abcdef}"
       r"\u-3913 ?\line Stra\'dfe\tab end}")
(HERE / "winter-fair.rtf").write_text(RTF, encoding="ascii")

# An e-mail message: quoted-printable text, an HTML alternative in
# ISO-8859-1, and an attached RTF document in base64.
attachment = base64.encodebytes(RTF.encode("ascii")).decode("ascii")
EML = ("From: =?UTF-8?Q?J=C3=B6rn_Berg?= <jorn@example.invalid>\r\n"
       "To: Harbour Office <office@example.invalid>\r\n"
       "Cc: archive@example.invalid\r\n"
       "Subject: =?UTF-8?B?UXVhcnRlcmx5IG1vb3JpbmcgZmVlcw==?=\r\n"
       "Date: Thu, 17 Dec 2026 12:00:00 +0000\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
       "--outer\r\n"
       "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
       "--inner\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "The mooring fees rise by f=C3=BCnf percent from April.=\r\n"
       "\r\nRegards\r\n"
       "--inner\r\n"
       "Content-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "<html><body><p>The mooring fees rise by f=FCnf percent from <b>Apr</b>il.</p>"
       "<style>p{}</style></body></html>\r\n"
       "--inner--\r\n"
       "--outer\r\n"
       "Content-Type: application/rtf; name=\"winter-fair.rtf\"\r\n"
       "Content-Disposition: attachment; filename=\"winter-fair.rtf\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n" + attachment.replace("\n", "\r\n") +
       "--outer\r\n"
       "Content-Type: application/octet-stream; name=\"soundings.bin\"\r\n"
       "Content-Disposition: attachment; filename=\"soundings.bin\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n"
       "AAECAwQFBgc=\r\n"
       "--outer--\r\n")
(HERE / "mooring-fees.eml").write_bytes(EML.encode("ascii"))

(HERE / "release-notes.md").write_text(
    "# Release notes\n\n* **Faster** sync of `large` folders\n* [Docs](https://example.invalid) updated\n",
    encoding="utf-8")
