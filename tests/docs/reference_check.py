#!/usr/bin/env python3
"""Keeps the web developer's reference and the code in step.

From the code: every JSON member a request handler reads from what a page
sends (the request's data, a print job's header, the members of a zip job's
metadata.json, a job group's list, device follow-ups), found at the calls of
the member readers below, with the JSON type the reader takes, and every
request type the dispatcher knows.

From the reference (docs/web-developers.md and docs/reference/*.md): each
table that follows a line

    <!-- members read in: jobs/JobFileInfoFactory.cpp jobs/FileGroup.cpp -->

names members in its first column (in backticks; `page_trays[].page` names
page_trays and page) and their JSON type in its column "type".

The check fails when a file reads a member that no table marked with that
file names, when a table names a member its files do not read, when the type
a member is read as is missing from its rows, when a request type has no
heading in the reference (or the reverse), and when a function that reads a
member by name from a JSON object is neither a known reader nor listed as
reading something other than a page's data. It also fails when the README's
folder table leaves out a room of src/.

Usage: reference_check.py [--root DIR] [--self-test]
"""
import argparse
import os
import re
import sys

# The member readers: name -> the JSON type they take (None: any).
READERS = {
    "JsonString": "string", "JsonInt": "number", "JsonDouble": "number", "JsonBool": "boolean",
    "JsonStrings": "array", "JsonInts": "array",
    "GetString": "string", "GetInt": "number", "GetBool": "boolean",
    "ReadString": "string", "ReadText": "string", "ReadInt": "number", "ReadBool": "boolean",
    "IsTrue": "boolean",
    "StringMember": "string", "NumberMember": "number", "BoolMember": "boolean",
    "FindString": "string",
    "CheckedInt": "number", "CheckedDouble": "number", "JsonIntWithin": "number",
    "if_contains": None, "contains": None, "at": None, "Member": None,
}
# Functions that take a JSON object and a text that is no member of a page's
# data (a file name, an origin), or a member name of an answer they build.
NOT_PAGE_READERS = {"ManageSites", "MakeAuto", "NameListQuery"}
# Members the code reads from objects it made itself, not from a page.
INTERNAL_MEMBERS = {("jobs/JobFileInfoFactory.cpp", "n")}  # one element of a list, read as a whole number
# Files whose JSON is not a page's: the office helper's answers, the
# configuration, the UI texts, the browsers' policy files, the instances'
# own protocol, the renderer's requests and answers, and the shell.
EXCLUDED_FILES = ("shell/", "certs/", "routing/", "core/", "jobs/OfficeConverter.cpp", "jobs/RenderRequest.cpp",
                  "watchers/PrinterIconCache.cpp", "printer/PrinterCapabilities.cpp")
MARKER = re.compile(r"<!--\s*members read in:\s*(.*?)\s*-->")
TYPES = ("string", "number", "boolean", "array", "object")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def source_files(src):
    for folder, _, names in os.walk(src):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, src).replace(os.sep, "/"), path


def string_constants(sources):
    """k... = "..." constants of string_view type, by their plain name."""
    constants = {}
    pattern = re.compile(r"constexpr\s+std::string_view\s+(k\w+)\s*(?:\{|=)\s*\"([^\"\\]*)\"")
    for _, text in sources:
        for name, value in pattern.findall(text):
            if constants.get(name, value) != value:
                constants[name] = None  # two meanings: must not be used as a member name
            else:
                constants[name] = value
    return constants


def call_arguments(text, open_at):
    """The top-level arguments of the call whose "(" is at open_at."""
    depth, args, current = 0, [], []
    for char in text[open_at:]:
        if char in "([{":
            depth += 1
            if depth == 1:
                continue
        elif char in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(current).strip())
                return args
        elif char == "," and depth == 1:
            args.append("".join(current).strip())
            current = []
            continue
        current.append(char)
    return args


def member_name(argument, constants, where, problems):
    literal = re.fullmatch(r'"([A-Za-z_][A-Za-z0-9_]*)"', argument)
    if literal:
        return literal.group(1)
    constant = re.fullmatch(r"(?:\w+::)*(k[A-Z]\w*)", argument)
    if constant:
        value = constants.get(constant.group(1))
        if value is None:
            problems.append(f"{where}: cannot tell which member {argument} names")
        return value
    return None  # a reader's own parameter, passed on


def members_in_code(src, extra=()):
    """{file: {member: set of JSON types}} and the problems found."""
    sources = [(name, strip_comments(open(path, encoding="utf-8").read())) for name, path in source_files(src)]
    sources += list(extra)
    constants = string_constants(sources)
    problems = []
    reads = {}
    call = re.compile(r"\b(" + "|".join(READERS) + r")\s*\(")
    accessor = re.compile(r"\b(\w+)\s*\(\s*const\s+(?:boost::json::|json::)?object\s*&\s*\w*\s*,\s*"
                          r"(?:const\s+)?(?:std::)?(?:string_view|string\s*&)")
    compared = re.compile(r"==\s*(kMember\w+)")
    for name, text in sources:
        if name.startswith(EXCLUDED_FILES):
            continue
        for function in accessor.findall(text):
            if function not in READERS and function not in NOT_PAGE_READERS:
                problems.append(f"{name}: {function}() reads a member by name; add it to READERS "
                                f"(or NOT_PAGE_READERS) in {os.path.basename(__file__)}")
        for match in call.finditer(text):
            reader = match.group(1)
            if text[:match.start()].endswith("TConfigManager::"):
                continue  # the settings file, not a page
            args = call_arguments(text, match.end() - 1)
            index = 0 if reader in ("if_contains", "contains", "at") else 1
            if len(args) <= index:
                continue
            member = member_name(args[index], constants, name, problems)
            if member and (name, member) not in INTERNAL_MEMBERS:
                types = reads.setdefault(name, {}).setdefault(member, set())
                if READERS[reader]:
                    types.add(READERS[reader])
        for constant in compared.findall(text):
            member = constants.get(constant)
            if member:
                reads.setdefault(name, {}).setdefault(member, set())
    return reads, problems


def doc_files(root):
    yield os.path.join(root, "docs", "web-developers.md")
    folder = os.path.join(root, "docs", "reference")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".md"):
            yield os.path.join(folder, name)


def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def members_in_docs(paths, texts=None):
    """The marked tables, each as (files, {member: set of JSON types named}),
    and the problems found."""
    tables, problems = [], []
    for path in paths:
        lines = (texts or {}).get(path)
        if lines is None:
            lines = open(path, encoding="utf-8").read().splitlines()
        i = 0
        while i < len(lines):
            marker = MARKER.search(lines[i])
            i += 1
            if not marker:
                continue
            files = marker.group(1).split()
            while i < len(lines) and not lines[i].startswith("|"):
                i += 1
            if i >= len(lines):
                problems.append(f"{path}: no table after the marker for {' '.join(files)}")
                break
            header = [cell.lower() for cell in cells(lines[i])]
            if "type" not in header:
                problems.append(f"{path}:{i + 1}: the table for {' '.join(files)} has no column \"type\"")
            type_column = header.index("type") if "type" in header else None
            members = {}
            i += 2  # the header and the separator
            while i < len(lines) and lines[i].startswith("|"):
                row = cells(lines[i])
                type_cell = row[type_column] if type_column is not None and type_column < len(row) else ""
                kinds = {kind for kind in TYPES if kind in type_cell}
                for token in re.findall(r"`([^`]+)`", row[0]):
                    for member in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", token):
                        members.setdefault(member, set()).update(kinds)
                i += 1
            tables.append((files, members))
    return tables, problems


def request_types_in_code(src):
    text = open(os.path.join(src, "server", "SubscriptionBase.cpp"), encoding="utf-8").read()
    return set(re.findall(r'\{"([a-z_]+)",\s*kOp\w+\}', text))


def request_types_in_docs(paths):
    headings = set()
    for path in paths:
        for line in open(path, encoding="utf-8"):
            if line.startswith("###"):
                headings.update(re.findall(r"`([a-z_]+)`", line))
    return headings


def compare(reads, tables):
    """A member a file reads must be in a table marked with that file, with
    its JSON type; a member a table names must be read by one of its files."""
    problems = []
    for file in sorted(reads):
        named = {}
        for files, members in tables:
            if file in files:
                for member, kinds in members.items():
                    named.setdefault(member, set()).update(kinds)
        for member in sorted(reads[file]):
            if member not in named:
                problems.append(f"{file} reads \"{member}\", which no reference table for that file names")
                continue
            for kind in sorted(reads[file][member] - named[member]):
                problems.append(f"{file} reads \"{member}\" as a {kind}; its reference rows do not say {kind}")
    for files, members in tables:
        for member in sorted(members):
            if not any(member in reads.get(file, {}) for file in files):
                problems.append(f"the reference names \"{member}\" for {' '.join(files)}, none of which reads it")
    return problems


def check(root):
    src = os.path.join(root, "src")
    reads, problems = members_in_code(src)
    paths = list(doc_files(root))
    tables, doc_problems = members_in_docs(paths)
    problems += doc_problems + compare(reads, tables)
    code_types, doc_types = request_types_in_code(src), request_types_in_docs(paths)
    for missing in sorted(code_types - doc_types):
        problems.append(f"the request type \"{missing}\" has no heading in the reference")
    for extra in sorted(doc_types - code_types - {"cpj", "cpjg"}):
        if "_" in extra and not any(extra in members for _, members in tables):
            problems.append(f"the reference has a heading for \"{extra}\", which is no request type")
    readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    for room in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, room)) and f"`src/{room}`" not in readme:
            problems.append(f"the README's folder table does not name the room src/{room}")
    return problems


def self_test(root):
    """The check must catch drift both ways: a member added to a handler, and
    a member the reference names that the code does not read."""
    src = os.path.join(root, "src")
    paths = list(doc_files(root))
    named, _ = members_in_docs(paths)
    failures = []
    added = [("jobs/JobFileInfoFactory.cpp", 'int x = JsonInt(object, "fit_to_page_now", 0);'),
             ("devices/TcpHandler.cpp", 'constexpr std::string_view kMemberKeepAlive = "keep_alive"; '
                                        'bool y = IsTrue(data, kMemberKeepAlive);'),
             ("scanning/ScanJob.cpp", "bool z = ReadBool(data, \"auto_crop\", false);")]
    for file, line in added:
        reads, _ = members_in_code(src, extra=[(file, line)])
        if not any(file in problem and "reads" in problem for problem in compare(reads, named)):
            failures.append(f"a member added to {file} went unnoticed: {line}")
    reads, _ = members_in_code(src)
    texts = {paths[0]: open(paths[0], encoding="utf-8").read().splitlines() +
             ["<!-- members read in: jobs/InstalledPrinter.cpp -->", "| member | type |", "|---|---|",
              "| `staple` | boolean |"]}
    more, _ = members_in_docs(paths, texts)
    if not any("\"staple\"" in problem for problem in compare(reads, more)):
        failures.append("a member the code does not read went unnoticed in the reference")
    retyped = {file: {member: set(kinds) for member, kinds in members.items()} for file, members in reads.items()}
    retyped["jobs/JobFileInfoFactory.cpp"]["scale"] = {"string"}
    if not any("\"scale\" as a string" in problem for problem in compare(retyped, named)):
        failures.append("a member read as another JSON type went unnoticed")
    _, problems = members_in_code(src, extra=[("jobs/New.cpp",
                                               "int Pick(const boost::json::object& o, std::string_view k);")])
    if not any("Pick()" in problem for problem in problems):
        failures.append("a new member reader went unnoticed")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    problems = self_test(root) if args.self_test else check(root)
    for problem in problems:
        print(problem)
    if not problems:
        print("the reference and the code agree" if not args.self_test else "the check catches drift")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
