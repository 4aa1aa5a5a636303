#!/usr/bin/env python3
"""Hand-made Office Open XML packages for what an office suite will not write: odd part sets,
edge cases of the readers, damaged and hostile files. Writes into tests/data/office."""
import os
import zipfile
import zlib

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "office")


def package(name, parts):
    with zipfile.ZipFile(os.path.join(OUT, name), "w", zipfile.ZIP_DEFLATED) as z:
        for part, text in parts.items():
            z.writestr(part, text)


def wdoc(body):
    return f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>{body}</w:body></w:document>'


def wpara(*runs):
    return "<w:p>" + "".join(f"<w:r><w:t>{r}</w:t></w:r>" for r in runs) + "</w:p>"


def slide(*paras):
    ps = "".join(f"<a:p><a:r><a:t>{p}</a:t></a:r></a:p>" for p in paras)
    return (f'<?xml version="1.0" encoding="UTF-8"?><p:sld {A} '
            f'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>'
            f'<p:sp><p:txBody>{ps}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>')


package("header_only.docx", {
    "word/document.xml": wdoc("<w:p/><w:p><w:r><w:t>  </w:t></w:r></w:p>"),
    "word/header1.xml": f'<w:hdr {W}>{wpara("ヘッダーだけの文章")}</w:hdr>',
})
package("parts_order.docx", {
    "word/document.xml": wdoc(wpara("本文")),
    "word/header2.xml": f'<w:hdr {W}>{wpara("header2")}</w:hdr>',
    "word/header.xml": f'<w:hdr {W}>{wpara("header")}</w:hdr>',
    "word/footer10.xml": f'<w:ftr {W}>{wpara("footer10")}</w:ftr>',
    "word/footer2.xml": f'<w:ftr {W}>{wpara("footer2")}</w:ftr>',
    "word/comments.xml": f'<w:comments {W}>{wpara("comment")}</w:comments>',
    "word/footnotes.xml": f'<w:footnotes {W}>{wpara("footnote")}</w:footnotes>',
    "word/headerX.xml": f'<w:hdr {W}>{wpara("not a numbered part")}</w:hdr>',
})
package("nested.docx", {
    "word/document.xml": wdoc(
        "<w:p><w:r><w:t>outer before </w:t></w:r><w:r><w:txbxContent>"
        "<w:p><w:r><w:t>inner</w:t></w:r></w:p></w:txbxContent></w:r>"
        "<w:r><w:t>outer after</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/><w:t>d</w:t></w:r></w:p>"
        "<w:p><w:r><w:t xml:space=\"preserve\"> spaced </w:t></w:r></w:p>"),
})
package("long.docx", {"word/document.xml": wdoc("".join(wpara(f"{i:03d}" + "語" * 397) for i in range(50)))})
package("no_rels.xlsx", {
    "xl/workbook.xml": f'<workbook {S} {R}><sheets><sheet name="名前" sheetId="1" r:id="rId9"/></sheets></workbook>',
    "xl/worksheets/sheet10.xml": f'<worksheet {S}><sheetData><row><c><v>10</v></c></row></sheetData></worksheet>',
    "xl/worksheets/sheet2.xml": f'<worksheet {S}><sheetData><row><c><v>2</v></c></row></sheetData></worksheet>',
})
package("cells.xlsx", {
    "xl/sharedStrings.xml": f'<sst {S}>' + "".join(f"<si><t>s{i}</t></si>" for i in range(5)) +
                            '<si><r><t>rich </t></r><r><t>text</t></r><rPh><t>ルビ</t></rPh></si></sst>',
    "xl/_rels/workbook.xml.rels":
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Target="/xl/worksheets/sheet1.xml"/><Relationship Id="rId2" Target="worksheets/sheet2.xml"/>'
        '</Relationships>',
    "xl/workbook.xml": f'<workbook {S} {R}><sheets><sheet name="Second" r:id="rId2"/><sheet name="First" r:id="rId1"/></sheets></workbook>',
    "xl/worksheets/sheet1.xml": f'<worksheet {S}><sheetData>'
        '<row><c t="s"><v>7</v></c><c t="s"><v>1</v></c><c t="s"><v>x</v></c><c t="s"><v>5</v></c></row>'
        '<row><c t="inlineStr"><is><t>in</t><r><t>line</t></r></is></c><c t="b"><v>1</v></c><c t="e"><v>#N/A</v></c>'
        '<c><f>1+1</f><v>2</v></c><c/></row><row/></sheetData></worksheet>',
    "xl/worksheets/sheet2.xml": f'<worksheet {S}><sheetData><row><c t="s"><v>0</v></c></row></sheetData></worksheet>',
})
package("huge_sst.xlsx", {
    "xl/sharedStrings.xml": f'<sst {S}>' + "".join(f"<si><t>{i:06d}</t></si>" for i in range(200000)) + "</sst>",
    "xl/worksheets/sheet1.xml": f'<worksheet {S}><sheetData><row><c t="s"><v>0</v></c></row>'
                                '<row><c t="s"><v>199999</v></c></row></sheetData></worksheet>',
})
package("slides125.pptx", {
    "ppt/slides/slide1.xml": slide("one"),
    "ppt/slides/slide2.xml": slide("two", "   "),
    "ppt/slides/slide5.xml": slide("five"),
    "ppt/notesSlides/notesSlide5.xml": slide("notes of five"),
    "ppt/notesSlides/notesSlide3.xml": slide("notes of a missing slide"),
})
package("doctype.docx", {"word/document.xml":
    '<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">'
    '<!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">]>'
    f'<w:document {W}><w:body><w:p><w:r><w:t>&lol3;</w:t></w:r></w:p></w:body></w:document>'})
package("external_entity.docx", {"word/document.xml":
    '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
    f'<w:document {W}><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p></w:body></w:document>'})
package("bad_xml.docx", {"word/document.xml": wdoc("<w:p><w:r><w:t>unclosed</w:r></w:p>")})
with open(os.path.join(OUT, "not_zip.docx"), "w", encoding="utf-8") as f:
    f.write("これはただのテキストで、名前だけ .docx です。\n")

# A part whose stored CRC does not match its data.
package("crc.docx", {"word/document.xml": wdoc(wpara("checksum " * 200))})
with open(os.path.join(OUT, "crc.docx"), "r+b") as f:
    data = bytearray(f.read())
    at = data.find(b"PK\x01\x02")  # the central directory's CRC field of the first entry
    data[at + 16] ^= 0xFF
    lh = data.find(b"PK\x03\x04")
    data[lh + 14] ^= 0xFF
    f.seek(0)
    f.write(data)

# A package cut in half.
with open(os.path.join(OUT, "long.docx"), "rb") as f:
    whole = f.read()
with open(os.path.join(OUT, "truncated.docx"), "wb") as f:
    f.write(whole[: len(whole) // 2])

# An archive bomb: one part that inflates to 2 GiB of text without a paragraph end.
with zipfile.ZipFile(os.path.join(OUT, "bomb.docx"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    with z.open("word/document.xml", "w", force_zip64=True) as part:
        part.write(f'<?xml version="1.0"?><w:document {W}><w:body><w:p><w:r><w:t>'.encode())
        block = b"A" * (1 << 24)
        for _ in range(128):
            part.write(block)
        part.write(b"</w:t></w:r></w:p></w:body></w:document>")
# Elements nested five million deep in 15 KB: every open element costs the parser memory.
with zipfile.ZipFile(os.path.join(OUT, "deep.docx"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    with z.open("word/document.xml", "w", force_zip64=True) as part:
        part.write(f'<?xml version="1.0"?><w:document {W}><w:body>'.encode())
        block = b"<w:p>" * 100000
        for _ in range(50):
            part.write(block)
# OpenDocument packages: a long text for the budget, a damaged part, and repeat counts and spaces
# that ask for far more than any real file holds.
ODF = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
       'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
       'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"')


def odf_content(body):
    return f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {ODF}><office:body>{body}</office:body></office:document-content>'


package("long.odt", {"content.xml": odf_content(
    "<office:text>" + "".join(f"<text:p>{i:03d}" + "語" * 397 + "</text:p>" for i in range(50)) + "</office:text>")})
package("bad_xml.odt", {"content.xml": odf_content("<office:text><text:p>unclosed<text:span></text:p></office:text>")})
package("huge_repeats.ods", {"content.xml": odf_content(
    '<office:spreadsheet><table:table table:name="t"><table:table-row table:number-rows-repeated="2000000000">'
    '<table:table-cell table:number-columns-repeated="99999999999999999999"><text:p>x<text:s text:c="2000000000"/>y</text:p>'
    '</table:table-cell></table:table-row></table:table></office:spreadsheet>')})
print("packages written")
