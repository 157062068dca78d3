#!/usr/bin/env python3
"""Reads the SOAP value texts the SOAP value test writes, the way a peer would, and checks each
against what the peer should understand.

Usage: read_soap_values.py FILE. Each <value> (or <array> of <item>s) carries its XML Schema type in
xsi:type and the expected reading in "expect". Prints every mismatch; exits 1 when there is one."""
import base64
import datetime
import sys
import xml.etree.ElementTree as ET

XSI = "{http://www.w3.org/2001/XMLSchema-instance}type"


def read(type_name, text):
    local = type_name.split(":", 1)[-1]
    text = text or ""
    if local == "date":
        return datetime.date.fromisoformat(text).isoformat()
    if local == "time":
        return datetime.time.fromisoformat(text).isoformat()
    if local == "double":
        return repr(float(text))
    if local == "int":
        return str(int(text))
    if local == "boolean":
        return {"1": "true", "0": "false", "true": "true", "false": "false"}[text]
    if local == "base64Binary":
        return base64.b64decode(text, validate=True).hex()
    if local == "string":
        return text
    raise ValueError("unknown type " + type_name)


def main(path):
    failures = 0
    root = ET.parse(path).getroot()
    for element in root:
        expect = element.get("expect")
        try:
            if element.tag == "array":
                got = "[" + ", ".join(read(element.get("itemType"), item.text) for item in element) + "]"
            else:
                got = read(element.get(XSI), element.text)
        except Exception as error:  # noqa: BLE001 - every failure is reported the same way
            got = "error: %s" % error
        if got != expect:
            failures += 1
            print("mismatch: %s %r read as %r, expected %r" % (element.get(XSI) or element.get("itemType"),
                                                                element.text, got, expect))
    print("%d values checked, %d mismatches" % (len(root), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
