#!/usr/bin/python3
# Writes the hand-made history files of other karaoke programs that the import tests
# read, from the layouts those programs use: delimited exports in UTF-16 with a
# byte-order mark (either order) and with semicolons and vertical bars, OpenKJ's Regular
# Singers JSON export (English and as a German desktop's Qt writes its dates), and the
# first bytes of the kinds the import refuses (TopSpeed, Access, zip).
#   /usr/bin/python3 make_history_files.py
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))

def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)

CSV_ROWS = [
    ["Stage Name", "Artist", "Song Title", "Last Played", "Times Sung"],
    ["Ann", "Queen", "Bohemian Rhapsody", "2024-03-09 21:15:00", "2"],
    ["Zoë", "Earth, Wind & Fire", "September", "2024-03-09 21:40:00", "1"],
    ["", "Nobody", "Skipped For No Singer", "", ""],
]

def delimited(rows, sep):
    def cell(c):
        return '"%s"' % c.replace('"', '""') if (sep in c or '"' in c) else c
    return "".join(sep.join(cell(c) for c in row) + "\r\n" for row in rows)

write("export_utf16le.csv", b"\xff\xfe" + delimited(CSV_ROWS, ",").encode("utf-16-le"))
write("export_utf16be.tsv", b"\xfe\xff" + delimited(CSV_ROWS, "\t").encode("utf-16-be"))
write("export_semicolon.csv", delimited([
    ["Name", "Artist", "Song", "Date"],
    ["Ann", "Queen", "Under Pressure", "09.03.2024"],
    ["Bob", "Toto", "Africa", ""],
], ";").encode("utf-8"))
write("export_pipe.txt", ("\ufeff" + delimited([
    ["singer", "artist", "title", "plays"],
    ["Ann", "ABBA", "Waterloo", "3"],
    ["ann", "ABBA", "SOS", "x"],
], "|")).encode("utf-8"))

REGULAR_SINGERS = [
    {"name": "  Ann ", "songs": [
        {"artist": "Queen", "title": "Bohemian Rhapsody", "plays": 2, "lastplay": "2024-03-09T21:15:00.000"},
        {"artist": "ABBA", "title": "Waterloo", "plays": 1, "lastplay": "Sat Mar 9 22:05:00 2024"},
        {"artist": "Toto", "title": "", "plays": 1, "lastplay": ""},
    ]},
    {"name": "", "songs": [{"artist": "X", "title": "Nameless", "plays": 1, "lastplay": ""}]},
    {"name": "Bob", "songs": [
        {"artist": "Blur", "title": "Song 2", "plays": 0, "lastplay": ""},
    ]},
]
write("regular_singers.json", json.dumps(REGULAR_SINGERS, indent=4).encode("utf-8"))

# Qt 5 writes QDateTime::toString() in the desktop's language.
REGULAR_SINGERS_DE = [
    {"name": "Jürgen", "songs": [
        {"artist": "Nena", "title": "99 Luftballons", "plays": 1, "lastplay": "Sa. März 9 21:15:00 2024"},
        {"artist": "Falco", "title": "Rock Me Amadeus", "plays": 1, "lastplay": "Do. Dez. 31 23:59:00 2026"},
    ]},
]
write("regular_singers_de.json", json.dumps(REGULAR_SINGERS_DE, indent=2, ensure_ascii=False).encode("utf-8"))

# TopSpeed: "tOpS" at bytes 14 to 17; Access: its signature at byte 4; zip: a local header.
write("History.tps", b"\x00" * 14 + b"tOpS" + b"\x00" * 46)
write("singers.mdb", b"\x00\x01\x00\x00Standard Jet DB\x00" + b"\x00" * 44)
write("karaoki_backup.json", b"PK\x03\x04" + b"\x00" * 60)
