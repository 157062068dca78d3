#!/usr/bin/env python3
"""contacts.json, read by Python's json, holds the records of Contacts as the sqlite3 tool reads them
from the data file: the same records, in the order of their numbers, field for field.
usage: contacts_json_check.py CONTACTS_JSON DATA_FILE"""
import json
import subprocess
import sys


def main(path, data_file):
    with open(path, encoding="utf-8") as f:
        written = json.load(f)
    out = subprocess.run(["sqlite3", "-readonly", "-json", data_file, "SELECT * FROM v_Contacts ORDER BY ID"],
                         check=True, capture_output=True, text=True).stdout
    stored = json.loads(out or "[]")
    fields = ["ID", "Company_ID", "Name", "Email"]
    got = [[record.get(field) for field in fields] for record in written]
    want = [[row.get(field) for field in fields] for row in stored]
    if not want or got != want:
        print("contacts.json holds", got, "\nthe data file holds", want)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
