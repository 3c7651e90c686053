# kalv's office converter: one per kalv process, kept running between jobs.
# Starts LibreOffice headless with a private profile, listening on a private
# pipe, and turns Word and Excel documents into PDF through UNO on request.
#
# argv: soffice program, profile folder, pipe name, LibreOffice's memory bound in MiB.
# stdin: one JSON request a line; stdout: one JSON answer a line, in order.
# Requests carry the document password, so it never shows in a process list.
#   {"input": path, "output": path, "kind": "writer"|"calc", "password": text,
#    "sheet_names": [...], "sheet_indexes": [...]}
#   -> {"ok": true, "sheet_pages": [n, ...]}      (calc: pages of each printed sheet)
#   -> {"error": text, "reason": "password"|"load"|"convert"|"office"}
# The first line written is {"ready": true} once LibreOffice answers, or an
# error with "reason": "start" (or "bridge" when python3 has no UNO bridge).
import json
import resource
import subprocess
import sys
import time

try:
    import uno
    from com.sun.star.beans import PropertyValue
    from com.sun.star.connection import NoConnectException
except ImportError as missing:
    sys.stdout.write(json.dumps({"error": str(missing), "reason": "bridge"}) + "\n")
    sys.exit(1)

CONNECT_PATIENCE_S = 60


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def answer(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def start_office(soffice, profile, pipe, memory_mb):
    argv = [soffice, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
            "--nofirststartwizard", "-env:UserInstallation=" + uno.systemPathToFileUrl(profile),
            "--accept=pipe,name=" + pipe + ";urp;StarOffice.ComponentContext"]
    # Its output is of no use to kalv and must never reach our answer stream.
    # A document that would need more memory than the bound fails to convert instead.
    limit = memory_mb << 20

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    office = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              preexec_fn=bounded)
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + CONNECT_PATIENCE_S
    while True:
        try:
            context = resolver.resolve("uno:pipe,name=" + pipe + ";urp;StarOffice.ComponentContext")
            desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
            return office, desktop
        except NoConnectException:
            if office.poll() is not None:
                raise RuntimeError("LibreOffice ended at start with status %d" % office.returncode)
            if time.monotonic() > deadline:
                raise RuntimeError("LibreOffice did not answer within %d s" % CONNECT_PATIENCE_S)
            time.sleep(0.05)


def load(desktop, path, password):
    # Hidden, read-only, no macros, no links updated: the document is printed, never edited.
    props = [prop("Hidden", True), prop("ReadOnly", True), prop("MacroExecutionMode", 0),
             prop("UpdateDocMode", 0), prop("Silent", True)]
    if password:
        props.append(prop("Password", password))
    try:
        document = desktop.loadComponentFromURL(uno.systemPathToFileUrl(path), "_blank", 0, tuple(props))
    except Exception as error:  # noqa: BLE001 - UNO raises its own exception types
        document = None
        detail = getattr(error, "Message", "") or str(error)
    else:
        detail = ""
    if document is None:
        if password:
            raise Failure("password", "The document could not be opened with the password given" +
                          (": " + detail if detail else ""))
        if may_need_password(path):
            raise Failure("password", "The document could not be opened without a password" +
                          (": " + detail if detail else ""))
        raise Failure("load", "The document could not be opened" + (": " + detail if detail else ""))
    return document


def may_need_password(path):
    # Encrypted Word and Excel files (.doc, .xls, and .docx or .xlsx with a
    # password) are OLE compound files.
    try:
        with open(path, "rb") as f:
            return f.read(8) == b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
    except OSError:
        return False


class Failure(Exception):
    def __init__(self, reason, text):
        super().__init__(text)
        self.reason = reason


def selected_sheets(sheets, names, indexes):
    """Sheet names in workbook order: all, or those named (any case) or numbered from 1."""
    all_names = list(sheets.getElementNames())
    if not names and not indexes:
        return all_names
    wanted = {n.lower() for n in names}
    return [n for i, n in enumerate(all_names, 1) if n.lower() in wanted or i in indexes]


def prepare_workbook(document, names, indexes):
    """Leaves the chosen sheets alone in the (never saved) workbook, each to print
    whole; their page counts, in order."""
    sheets = document.getSheets()
    chosen = selected_sheets(sheets, names, indexes)
    if not chosen:
        return []
    for name in list(sheets.getElementNames()):
        if name not in chosen:
            sheets.removeByName(name)
    for name in chosen:
        # Print areas set in the workbook are ignored: the whole used sheet prints.
        sheets.getByName(name).setPrintAreas(())
    skip_empty = (prop("IsSkipEmptyPages", True),)
    return [document.getRendererCount(sheets.getByName(name), skip_empty) for name in chosen]


def pdf_filter(document):
    if document.supportsService("com.sun.star.text.TextDocument"):
        return "writer_pdf_Export"
    if document.supportsService("com.sun.star.sheet.SpreadsheetDocument"):
        return "calc_pdf_Export"
    raise Failure("load", "The file is neither a text document nor a workbook")


def convert(desktop, request):
    document = load(desktop, request["input"], request.get("password", ""))
    try:
        result = {"ok": True}
        filter_name = pdf_filter(document)
        if request.get("kind") == "calc":
            if filter_name != "calc_pdf_Export":
                raise Failure("load", "The file is not a workbook")
            result["sheet_pages"] = prepare_workbook(document, request.get("sheet_names", []),
                                                     request.get("sheet_indexes", []))
            if not result["sheet_pages"]:
                return result
        try:
            document.storeToURL(uno.systemPathToFileUrl(request["output"]),
                                (prop("FilterName", filter_name), prop("Overwrite", True)))
        except Exception as error:  # noqa: BLE001
            raise Failure("convert", "The document could not be turned into PDF: " +
                          (getattr(error, "Message", "") or str(error)))
        return result
    finally:
        try:
            document.close(True)
        except Exception:  # noqa: BLE001 - a document that will not close is dropped with the office
            document.dispose()


def main():
    soffice, profile, pipe, memory_mb = sys.argv[1:5]
    try:
        office, desktop = start_office(soffice, profile, pipe, int(memory_mb))
    except Exception as error:  # noqa: BLE001
        answer({"error": str(error), "reason": "start"})
        return 1
    answer({"ready": True})
    try:
        for line in sys.stdin:
            try:
                request = json.loads(line)
                answer(convert(desktop, request))
            except Failure as failure:
                answer({"error": str(failure), "reason": failure.reason})
            except Exception as error:  # noqa: BLE001 - a broken office is restarted by kalv
                answer({"error": "LibreOffice failed: " + (getattr(error, "Message", "") or str(error)),
                        "reason": "office"})
                return 1
    finally:
        try:
            desktop.terminate()
        except Exception:  # noqa: BLE001
            pass
        try:
            office.wait(5)
        except subprocess.TimeoutExpired:
            office.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
