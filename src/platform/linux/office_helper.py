# Reads legacy Office files through one running LibreOffice, for the office layer of quarvel.
#
# Started by the program with: the kind (word, excel or ppt), the UNO connection string of a
# LibreOffice it has started itself, and the path of that office's socket. File names never appear on a command line: each request comes
# on standard input as "<byte count> <character limit>\n" followed by the path's bytes, and each
# answer goes to standard output as "ok <byte count>\n" + UTF-8 text or "err <byte count>\n" +
# "<kind>\t<message>". End of input asks LibreOffice to quit and ends the helper.
import os
import socket
import stat
import struct
import sys
import time

def fail(reason):
    data = reason.encode("utf-8")
    sys.stdout.buffer.write(b"fail %d\n" % len(data) + data)
    sys.stdout.buffer.flush()
    sys.exit(1)


try:
    import uno
    import unohelper
    from com.sun.star.beans import PropertyValue
    from com.sun.star.io import XOutputStream
    from com.sun.star.task import XInteractionHandler
except ImportError:
    fail("LibreOffice の Python 連携（python3-uno）が入っていません")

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


def office_socket_is_ours(path):
    """Whether the socket at `path` is held by the office the program started: a socket of this
    user whose listening process belongs to this helper's process group. None while it is not
    there yet."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISSOCK(st.st_mode) or st.st_uid != os.getuid():
        return False
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
        creds = probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    except OSError:
        return None  # not listening yet
    finally:
        probe.close()
    pid, uid, _ = struct.unpack("3i", creds)
    try:
        return uid == os.getuid() and os.getpgid(pid) == os.getpgrp()
    except OSError:
        return False


def connect(connection, pipe_path):
    # Only this user can write into the office's socket, and nobody can replace it in the shared
    # temporary folder once it is there; but a socket planted under the name before the office made
    # its own would hear every path. Talk only to the office of this process group.
    while True:
        ours = office_socket_is_ours(pipe_path)
        if ours:
            break
        if ours is False:
            fail("LibreOffice との通り道に別のプログラムが居ます（" + pipe_path + "）")
        time.sleep(0.1)
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    # The office is still starting (a fresh profile even restarts once): keep trying. The program
    # ends this helper when it takes too long.
    while True:
        try:
            ctx = resolver.resolve("uno:" + connection + "StarOffice.ComponentContext")
            manager = ctx.ServiceManager
            return (manager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx),
                    manager.createInstanceWithContext("com.sun.star.document.TypeDetection", ctx))
        except Exception:
            time.sleep(0.1)


# The document types each extension may hold. The office tells a file's type by its content, and an
# HTML or XML file with an old Office name would be read by a filter that loads remote stylesheets
# and pictures; content of another type is refused as a damaged file. Word itself opens RTF and
# plain text saved under .doc, and neither can reach out.
TEXT_TYPE = "generic_Text"
ALLOWED_TYPES = {
    ".doc": ("writer_MS_Word_", "writer_MS_WinWord_", "writer_Rich_Text_Format", TEXT_TYPE),
    ".rtf": ("writer_Rich_Text_Format", TEXT_TYPE),
    ".xls": ("calc_MS_Excel_",),
    ".ppt": ("impress_MS_PowerPoint_",),
}


def filter_for(detection, url, path):
    """The import filter for the file at `url`, chosen by its content among the types its
    extension allows."""
    allowed = ALLOWED_TYPES.get(os.path.splitext(path)[1].lower())
    if allowed is None:
        raise Failure("FormatError", BROKEN_TEXT)
    found = detection.queryTypeByDescriptor((prop("URL", url),), True)
    type_name = found[0] if isinstance(found, tuple) else found
    if not type_name or not type_name.startswith(allowed):
        raise Failure("FormatError", BROKEN_TEXT)
    if type_name == TEXT_TYPE:
        return "Text"  # the word processor's plain-text import; the type names no filter of its own
    for p in detection.getByName(type_name):
        if p.Name == "PreferredFilter" and p.Value:
            return p.Value
    raise Failure("FormatError", BROKEN_TEXT)


def open_document(desktop, detection, path):
    if not os.path.isfile(path):
        raise Failure("FileError", "ファイルが見つかりません")
    url = unohelper.systemPathToFileUrl(os.path.abspath(path))
    questions = NoQuestions()
    props = (
        prop("FilterName", filter_for(detection, url, path)),
        prop("Hidden", True),
        prop("InteractionHandler", questions),
        prop("Password", DUMMY_PASSWORD),
        prop("ReadOnly", True),
        prop("MacroExecutionMode", 0),  # never run macros
        prop("UpdateDocMode", 0),  # never update links
        prop("RepairPackage", False),
    )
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


def read_file(desktop, detection, kind, path, limit):
    doc = open_document(desktop, detection, path)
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
    kind, connection, pipe_path = sys.argv[1], sys.argv[2], sys.argv[3]
    if kind not in READERS:
        sys.exit(2)
    desktop, detection = connect(connection, pipe_path)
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
            answer(out, b"ok", read_file(desktop, detection, kind, path, limit))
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
