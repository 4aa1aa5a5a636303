# Makes the legacy Office fixtures (.doc, .rtf, .xls, .ppt) with a real LibreOffice driven through
# UNO, plus the bad inputs the legacy reader must survive. Called by make_fixtures; needs Debian's
# python3-uno and LibreOffice Writer, Calc and Impress:
#   /usr/bin/python3 tests/data/make_legacy.py
import os
import shutil
import subprocess
import sys
import tempfile
import time

import uno
import unohelper
from com.sun.star.beans import PropertyValue

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "legacy")

WORD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>
  <text:p>古い形式の報告書です。</text:p>
  <text:p>Legacy report for the board.</text:p>
  <table:table table:name="t1"><table:table-column table:number-columns-repeated="2"/>
   <table:table-row><table:table-cell><text:p>表の項目</text:p></table:table-cell><table:table-cell><text:p>cell two</text:p></table:table-cell></table:table-row>
  </table:table>
  <text:p>最後の段落。</text:p>
 </office:text></office:body>
</office:document>
"""

SHEETS = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet>
  <table:table table:name="売上">
   <table:table-row><table:table-cell office:value-type="string"><text:p>支店</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>金額</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>率</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell office:value-type="string"><text:p>東京</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="1200"><text:p>1200</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="0.25"><text:p>0.25</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell/><table:table-cell/><table:table-cell/></table:table-row>
   <table:table-row><table:table-cell office:value-type="string"><text:p>大阪</text:p></table:table-cell><table:table-cell/><table:table-cell office:value-type="string"><text:p>未定</text:p></table:table-cell></table:table-row>
  </table:table>
  <table:table table:name="One">
   <table:table-row><table:table-cell office:value-type="string"><text:p>only cell</text:p></table:table-cell></table:table-row>
  </table:table>
  <table:table table:name="空のシート"/>
 </office:spreadsheet></office:body>
</office:document>
"""

SLIDES = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="p1"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>第一四半期の報告</text:p></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="p2"><draw:rect svg:x="1cm" svg:y="1cm" svg:width="5cm" svg:height="3cm"/></draw:page>
  <draw:page draw:name="p3"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>Quarterly results</text:p></draw:text-box></draw:frame>
   <draw:frame svg:x="1cm" svg:y="6cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>売上は増加</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame presentation:class="notes" svg:x="1cm" svg:y="10cm" svg:width="18cm" svg:height="8cm"><draw:text-box><text:p>話す内容のメモ</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
 </office:presentation></office:body>
</office:document>
"""

# A header, a footnote, a hyperlink and a page number (Word keeps both as fields), a text box, and
# Japanese with half-width katakana.
NOTES = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
  xmlns:xlink="http://www.w3.org/1999/xlink"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles>
  <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"/></style:page-layout>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Standard" style:page-layout-name="pm1">
   <style:header><text:p>ヘッダーの文字</text:p></style:header>
  </style:master-page>
 </office:master-styles>
 <office:body><office:text>
  <text:p>社内規程の改定について説明します。ﾃｽﾄ用の半角カナ。</text:p>
  <text:p>詳しくは<text:a xlink:type="simple" xlink:href="https://example.com/rules">規程のページ</text:a>を見てください<text:note text:id="n1" text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>脚注の本文です。</text:p></text:note-body></text:note>。</text:p>
  <text:p>このページは <text:page-number text:select-page="current">1</text:page-number> ページ目です。</text:p>
  <text:p><draw:frame draw:name="box1" text:anchor-type="as-char" svg:width="6cm" svg:height="2cm"><draw:text-box><text:p>テキストボックスの中</text:p></draw:text-box></draw:frame></text:p>
  <text:p>最後の段落です。</text:p>
 </office:text></office:body>
</office:document>
"""

# Three sheets; the first holds enough distinct strings that the shared string table runs over
# several CONTINUE records, with numbers, formulas giving text, a number and a truth value.
def shared_sheets():
    rows = []
    for i in range(1, 701):
        rows.append(
            '<table:table-row><table:table-cell office:value-type="string"><text:p>項目%d番の説明文です</text:p></table:table-cell>'
            '<table:table-cell office:value-type="float" office:value="%d"><text:p>%d</text:p></table:table-cell>'
            '<table:table-cell office:value-type="string"><text:p>Item number %d</text:p></table:table-cell></table:table-row>'
            % (i, i * 3, i * 3, i))
    formulas = (
        '<table:table-row><table:table-cell table:formula="of:=CONCATENATE(&quot;結合&quot;;&quot;した文字&quot;)" office:value-type="string" office:string-value="結合した文字"><text:p>結合した文字</text:p></table:table-cell>'
        '<table:table-cell table:formula="of:=1.5*3" office:value-type="float" office:value="4.5"><text:p>4.5</text:p></table:table-cell>'
        '<table:table-cell table:formula="of:=1=1" office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell></table:table-row>')
    return """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:body><office:spreadsheet>
  <table:table table:name="一覧">%s</table:table>
  <table:table table:name="計算">%s</table:table>
  <table:table table:name="Notes"><table:table-row><table:table-cell/><table:table-cell office:value-type="string"><text:p>second column only</text:p></table:table-cell></table:table-row></table:table>
 </office:spreadsheet></office:body>
</office:document>
""" % ("".join(rows), formulas)

# Placeholders (title and outline), a plain text box, a slide without text and notes.
TITLES = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
  xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
  xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
  xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
  xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
  office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:body><office:presentation>
  <draw:page draw:name="p1"><draw:frame presentation:class="title" svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>年度計画の説明</text:p></draw:text-box></draw:frame>
   <draw:frame presentation:class="outline" svg:x="1cm" svg:y="5cm" svg:width="20cm" svg:height="8cm"><draw:text-box><text:list><text:list-item><text:p>売上の目標</text:p></text:list-item><text:list-item><text:p>Hiring plan</text:p></text:list-item></text:list></draw:text-box></draw:frame></draw:page>
  <draw:page draw:name="p2"/>
  <draw:page draw:name="p3"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box><text:p>自由な位置の文字</text:p></draw:text-box></draw:frame>
   <presentation:notes><draw:frame presentation:class="notes" svg:x="1cm" svg:y="10cm" svg:width="18cm" svg:height="8cm"><draw:text-box><text:p>発表者のメモ</text:p></draw:text-box></draw:frame></presentation:notes>
  </draw:page>
 </office:presentation></office:body>
</office:document>
"""


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def convert(desktop, source, target, filter_name, password=None):
    doc = desktop.loadComponentFromURL(unohelper.systemPathToFileUrl(source), "_blank", 0,
                                       (prop("Hidden", True),))
    props = [prop("FilterName", filter_name), prop("Overwrite", True)]
    if password:
        props.append(prop("Password", password))
    doc.storeToURL(unohelper.systemPathToFileUrl(os.path.join(OUT, target)), tuple(props))
    doc.close(True)


def main():
    work = tempfile.mkdtemp()
    office = subprocess.Popen([
        "/usr/lib/libreoffice/program/soffice.bin", "--headless", "--invisible", "--norestore",
        "--nologo", "--nodefault", "-env:UserInstallation=file://" + work + "/profile",
        "--accept=pipe,name=quarvel_fixtures_%d;urp;" % os.getpid()])
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext(
            "com.sun.star.bridge.UnoUrlResolver", local)
        for _ in range(600):
            try:
                ctx = resolver.resolve("uno:pipe,name=quarvel_fixtures_%d;urp;StarOffice.ComponentContext" % os.getpid())
                break
            except Exception:
                if office.poll() is not None:  # a fresh profile restarts once
                    office = subprocess.Popen(office.args)
                time.sleep(0.1)
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        sources = {}
        for name, text in (("report.fodt", WORD), ("sheets.fods", SHEETS), ("slides.fodp", SLIDES),
                           ("notes.fodt", NOTES), ("shared.fods", shared_sheets()),
                           ("titles.fodp", TITLES)):
            sources[name] = os.path.join(work, name)
            with open(sources[name], "w", encoding="utf-8") as f:
                f.write(text)
        convert(desktop, sources["report.fodt"], "report.doc", "MS Word 97")
        convert(desktop, sources["report.fodt"], "report.rtf", "Rich Text Format")
        convert(desktop, sources["report.fodt"], "locked.doc", "MS Word 97", "secret")
        convert(desktop, sources["sheets.fods"], "sheets.xls", "MS Excel 97")
        convert(desktop, sources["sheets.fods"], "locked.xls", "MS Excel 97", "secret")
        # An OpenDocument package keeps its parts encrypted inside a readable ZIP.
        convert(desktop, sources["report.fodt"], os.path.join("..", "office", "locked.odt"), "writer8", "secret")
        convert(desktop, sources["slides.fodp"], "slides.ppt", "MS PowerPoint 97")
        convert(desktop, sources["notes.fodt"], "notes.doc", "MS Word 97")
        convert(desktop, sources["notes.fodt"], "notes.rtf", "Rich Text Format")
        convert(desktop, sources["shared.fods"], "shared.xls", "MS Excel 97")
        convert(desktop, sources["titles.fodp"], "titles.ppt", "MS PowerPoint 97")
        try:
            desktop.terminate()
        except Exception:
            pass
    finally:
        try:
            office.wait(timeout=60)
        except subprocess.TimeoutExpired:
            office.kill()
            office.wait()
        shutil.rmtree(work, ignore_errors=True)

    # Bad inputs: a .doc that is plain text, one in ISO-2022-JP, and a workbook cut in half.
    with open(os.path.join(OUT, "plain_text.doc"), "w", encoding="utf-8") as f:
        f.write("ただのテキストです plain text in a doc\n")
    with open(os.path.join(OUT, "jis.doc"), "wb") as f:
        f.write("日本語のメール本文\n".encode("iso-2022-jp"))
    with open(os.path.join(OUT, "sheets.xls"), "rb") as f:
        whole = f.read()
    with open(os.path.join(OUT, "truncated.xls"), "wb") as f:
        f.write(whole[: len(whole) // 2])


if __name__ == "__main__":
    main()
