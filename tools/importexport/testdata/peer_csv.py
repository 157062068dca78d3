#!/usr/bin/env python3
"""Rows of a CSV file in a form two spreadsheet programs agree on.

  peer_csv.py FILE.csv   prints the rows of FILE.csv, one per line, cells separated by "|": numbers
                         as "%.15g", the booleans as TRUE and FALSE, texts as they are.

expected.csv is this script's output for people.csv (the table the fixtures hold); the tests convert
our DIF and SYLK exports of that table to CSV with ssconvert and compare this script's output for the
converted file with expected.csv.
"""
import csv
import sys


def cell(text):
    if text.upper() in ("TRUE", "FALSE"):
        return text.upper()
    try:
        return "%.15g" % float(text)
    except ValueError:
        return text


def main():
    with open(sys.argv[1], newline="", encoding="utf-8") as f:
        for row in csv.reader(f):
            print("|".join(cell(c) for c in row))


main()
