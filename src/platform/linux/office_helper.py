# Reads legacy Office files through one running LibreOffice, for the office layer of quarvel.
#
# Started by the program with: the kind (word, excel or ppt) and the UNO connection string of a
# LibreOffice it has started itself. File names never appear on a command line: each request comes
# on standard input as "<byte count> <character limit>\n" followed by the path's bytes, and each
# answer goes to standard output as "ok <byte count>\n" + UTF-8 text or "err <byte count>\n" +
# "<kind>\t<message>". End of input asks LibreOffice to quit and ends the helper.
import os
import sys
import time

try:
    import uno
    import unohelper
    from com.sun.star.beans import PropertyValue
    from com.sun.star.io import XOutputStream
    from com.sun.star.task import XInteractionHandler
except ImportError:
    reason = "LibreOffice の Python 連携（python3-uno）が入っていません".encode("utf-8")
    sys.stdout.buffer.write(b"fail %d\n" % len(reason) + reason)
    sys.stdout.buffer.flush()
    sys.exit(1)

# Passed as the document password, so a protected file fails at once instead of asking for one.
DUMMY_PASSWORD = "qv-no-pass-7Kx2"

PASSWORD_TEXT = "パスワードで保護されているため読めません"
BROKEN_TEXT = "開けませんでした（壊れているか、パスワードで保護されているか、形式が違います）"

# Cells of a sheet fetched per call: enough to keep calls few, few enough to bound memory.
CELL_CHUNK = 200000


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


class Failure(Exception):
    def __init__(self, kind, text):
        super().__init__(text)
        self.kind = kind


class TextSink(unohelper.Base, XOutputStream):
    """Collects what an export filter writes, up to a byte limit (the rest is dropped)."""

    def __init__(self, limit):
        self.parts = []
        self.size = 0
        self.limit = limit

    def writeBytes(self, data):
        if self.size < self.limit:
            chunk = data.value[: self.limit - self.size]
            self.parts.append(chunk)
            self.size += len(chunk)

    def flush(self):
        pass

    def closeOutput(self):
        pass

    def text(self):
        return b"".join(self.parts).decode("utf-8", "replace")


class NoQuestions(unohelper.Base, XInteractionHandler):
    """Answers every question the office would ask a person (a password, a repair) with "abort",
    and remembers whether a password was asked for."""

    def __init__(self):
        self.password_asked = False

    def handle(self, request):
        if "Password" in type(request.getRequest()).__name__:
            self.password_asked = True
        for choice in request.getContinuations():
            if choice.queryInterface(uno.getTypeByName("com.sun.star.task.XInteractionAbort")):
                choice.select()
                return


def connect(connection):
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    # The office is still starting (a fresh profile even restarts once): keep trying. The program
    # ends this helper when it takes too long.
    while True:
        try:
            ctx = resolver.resolve("uno:" + connection + "StarOffice.ComponentContext")
            return ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        except Exception:
            time.sleep(0.1)


def open_document(desktop, path):
    url = unohelper.systemPathToFileUrl(os.path.abspath(path))
    questions = NoQuestions()
    props = (
        prop("Hidden", True),
        prop("InteractionHandler", questions),
        prop("Password", DUMMY_PASSWORD),
        prop("ReadOnly", True),
        prop("MacroExecutionMode", 0),  # never run macros
        prop("UpdateDocMode", 0),  # never update links
        prop("RepairPackage", False),
    )
    if not os.path.isfile(path):
        raise Failure("FileError", "ファイルが見つかりません")
    try:
        doc = desktop.loadComponentFromURL(url, "_blank", 0, props)
    except Exception as e:  # a password, a damaged file, an unknown format
        if questions.password_asked:
            raise Failure("PasswordError", PASSWORD_TEXT) from None
        raise Failure(kind_of(e), open_message(e)) from None
    if doc is None:
        if questions.password_asked:
            raise Failure("PasswordError", PASSWORD_TEXT)
        raise Failure("FormatError", BROKEN_TEXT)
    return doc


def kind_of(error):
    # UNO exceptions are named by their full IDL name; the last part says enough.
    return type(error).__name__.rsplit(".", 1)[-1]


def open_message(error):
    text = (getattr(error, "Message", "") or str(error)).strip()
    first = text.splitlines()[0] if text else ""
    return BROKEN_TEXT + (": " + first if first else "")


def word_text(doc, limit):
    if doc.supportsService("com.sun.star.text.TextDocument"):
        sink = TextSink(limit * 4)
        doc.storeToURL("private:stream", (
            prop("FilterName", "Text (encoded)"),
            prop("FilterOptions", "UTF8,LF,,,"),
            prop("OutputStream", sink),
        ))
        return sink.text().lstrip("\ufeff")
    if hasattr(doc, "getText"):
        return doc.getText().getString()
    raise Failure("FormatError", "文書として開けませんでした")


def cell_text(value):
    if isinstance(value, float):
        return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)
    return str(value)


def excel_text(doc, limit):
    if not hasattr(doc, "getSheets"):
        raise Failure("FormatError", "表計算の文書として開けませんでした")
    lines = []
    size = 0
    sheets = doc.getSheets()
    for i in range(sheets.getCount()):
        sheet = sheets.getByIndex(i)
        lines.append("[シート] " + sheet.getName())
        size += len(lines[-1]) + 1
        cursor = sheet.createCursor()
        cursor.gotoEndOfUsedArea(False)
        end = cursor.getRangeAddress()
        rows, cols = end.EndRow + 1, end.EndColumn + 1
        step = max(1, CELL_CHUNK // cols)
        for top in range(0, rows, step):
            if size > limit:
                break
            block = sheet.getCellRangeByPosition(0, top, cols - 1, min(rows, top + step) - 1)
            for row in block.getDataArray():
                cells = [cell_text(v) for v in row if v != ""]
                if cells:
                    lines.append("\t".join(cells))
                    size += len(lines[-1]) + 1
        if size > limit:
            break
    return "\n".join(lines)


def ppt_text(doc, limit):
    if not hasattr(doc, "getDrawPages"):
        raise Failure("FormatError", "プレゼンテーションとして開けませんでした")
    lines = []
    size = 0
    pages = doc.getDrawPages()
    for i in range(pages.getCount()):
        if size > limit:
            break
        page = pages.getByIndex(i)
        lines.append("[スライド %d]" % (i + 1))
        for j in range(page.getCount()):
            try:
                shape = page.getByIndex(j)
                text = shape.getString() if hasattr(shape, "getString") else ""
            except Exception:
                continue  # one odd shape never costs the slide
            if text:
                lines.append(text)
                size += len(text) + 1
    return "\n".join(lines)


READERS = {"word": word_text, "excel": excel_text, "ppt": ppt_text}


def read_file(desktop, kind, path, limit):
    doc = open_document(desktop, path)
    try:
        return READERS[kind](doc, limit)
    finally:
        try:
            doc.close(True)
        except Exception:
            try:
                doc.dispose()
            except Exception:
                pass


def answer(out, status, payload):
    data = payload.encode("utf-8", "replace")
    out.write(b"%s %d\n" % (status, len(data)))
    out.write(data)
    out.flush()


def main():
    kind, connection = sys.argv[1], sys.argv[2]
    if kind not in READERS:
        sys.exit(2)
    desktop = connect(connection)
    out = sys.stdout.buffer
    inp = sys.stdin.buffer
    out.write(b"ready\n")
    out.flush()
    while True:
        header = inp.readline()
        if not header:
            break
        count, limit = (int(x) for x in header.split())
        path = os.fsdecode(inp.read(count))
        try:
            answer(out, b"ok", read_file(desktop, kind, path, limit))
        except Failure as f:
            answer(out, b"err", f.kind + "\t" + str(f))
        except Exception as e:
            answer(out, b"err", kind_of(e) + "\t" + (getattr(e, "Message", "") or str(e)))
    try:
        desktop.terminate()
    except Exception:
        pass


if __name__ == "__main__":
    main()
