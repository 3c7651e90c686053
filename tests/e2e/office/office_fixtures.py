#!/usr/bin/env python3
"""Makes the office documents the checks print, with LibreOffice itself:
  writer OUT.docx|OUT.doc PAGES [PASSWORD]  a Word document of PAGES pages, each saying "Page N"
                                   (with a password: a .doc, encrypted)
  calc OUT.xlsx|OUT.xls SHEET[,SHEET...] [PASSWORD]
                                   a workbook with those sheets, each two pages with a
                                   one-cell print area (with a password: a .xls, encrypted)
One LibreOffice with a profile of its own under a temporary folder does them all."""
import os
import subprocess
import sys
import tempfile
import time

import uno
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

PAGE_BREAK_BEFORE = 4  # com.sun.star.style.BreakType.PAGE_BEFORE


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def connect(profile, pipe):
    office = subprocess.Popen(
        ["soffice", "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
         "-env:UserInstallation=" + uno.systemPathToFileUrl(profile), f"--accept=pipe,name={pipe};urp;"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + 60
    while True:
        try:
            context = resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
            return office, context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)
        except NoConnectException:
            if time.monotonic() > deadline or office.poll() is not None:
                raise
            time.sleep(0.1)


def writer(desktop, out, pages, password=""):
    doc = desktop.loadComponentFromURL("private:factory/swriter", "_blank", 0, (prop("Hidden", True),))
    text = doc.getText()
    cursor = text.createTextCursor()
    for page in range(1, pages + 1):
        if page > 1:
            text.insertControlCharacter(cursor, 0, False)  # PARAGRAPH_BREAK
            cursor.setPropertyValue("BreakType", PAGE_BREAK_BEFORE)
        text.insertString(cursor, f"Page {page} of the kalv office check", False)
    binary = out.lower().endswith(".doc")
    props = [prop("FilterName", "MS Word 97" if binary else "MS Word 2007 XML"), prop("Overwrite", True)]
    if password:
        # The Word 97 filter encrypts with the password; this LibreOffice writes
        # no encrypted .docx.
        if not binary:
            raise SystemExit("a password-protected document must be a .doc")
        props.append(prop("Password", password))
    doc.storeToURL(uno.systemPathToFileUrl(os.path.abspath(out)), tuple(props))
    doc.close(True)


def calc(desktop, out, names, password=""):
    doc = desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (prop("Hidden", True),))
    sheets = doc.getSheets()
    first = sheets.getElementNames()[0]
    for i, name in enumerate(names):
        sheets.insertNewByName(name, i)
    sheets.removeByName(first)
    for name in names:
        sheet = sheets.getByName(name)
        sheet.getCellByPosition(0, 0).setString(f"Sheet {name}")
        sheet.getCellByPosition(0, 200).setString(f"End of {name}")  # a second page
        # A print area of one cell: the printing ignores it.
        area = sheet.getCellRangeByName("A1").getRangeAddress()
        sheet.setPrintAreas((area,))
    binary = out.lower().endswith(".xls")
    props = [prop("FilterName", "MS Excel 97" if binary else "Calc MS Excel 2007 XML"), prop("Overwrite", True)]
    if password:
        if not binary:
            raise SystemExit("a password-protected workbook must be a .xls")
        props.append(prop("Password", password))
    doc.storeToURL(uno.systemPathToFileUrl(os.path.abspath(out)), tuple(props))
    doc.close(True)


def main(args):
    with tempfile.TemporaryDirectory(prefix="kalv-office-fixtures-") as tmp:
        office, desktop = connect(os.path.join(tmp, "profile"), f"kalv-fixtures-{os.getpid()}")
        try:
            i = 0
            while i < len(args):
                kind = args[i]
                if kind == "writer":
                    password = args[i + 3] if i + 3 < len(args) and args[i + 3] not in ("writer", "calc") else ""
                    writer(desktop, args[i + 1], int(args[i + 2]), password)
                    i += 4 if password else 3
                elif kind == "calc":
                    password = args[i + 3] if i + 3 < len(args) and args[i + 3] not in ("writer", "calc") else ""
                    calc(desktop, args[i + 1], args[i + 2].split(","), password)
                    i += 4 if password else 3
                else:
                    raise SystemExit(f"unknown kind {kind}")
        finally:
            try:
                desktop.terminate()
            except Exception:
                pass
            office.wait(20)


if __name__ == "__main__":
    main(sys.argv[1:])
