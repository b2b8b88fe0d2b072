#!/usr/bin/python3
"""Parses each file given as an XML document with python3's expat.

Usage: xml_text.py FILE [FILE ...]

Prints one line per file: "ok " and the hex of the document's character
data as ISO-8859-1 bytes (a character beyond it as "?"), or "error " and
expat's message. Expat takes the encoding the document declares (UTF-8
when it declares none) and loads no DTD, so nothing leaves the machine.
"""
import sys
import xml.parsers.expat


def text_of(path):
    with open(path, "rb") as document:
        data = document.read()
    parser = xml.parsers.expat.ParserCreate()
    parts = []
    parser.CharacterDataHandler = parts.append
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as failure:
        return "error " + str(failure)
    return "ok " + "".join(parts).encode("latin-1", "replace").hex()


if __name__ == "__main__":
    for name in sys.argv[1:]:
        print(text_of(name), flush=True)
