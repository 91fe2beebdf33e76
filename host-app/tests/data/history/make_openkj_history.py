#!/usr/bin/python3
# Writes openkj_history.db the way OpenKJ writes its singer history: through Qt's SQLite
# driver, with the last-play times bound as QDateTime values, so the file holds the date
# text Qt itself stores. Made once with Debian's python3-pyqt5.qtsql; the tests only read
# the file, so they need no Qt.
#   /usr/bin/python3 make_openkj_history.py
import os
import sys

from PyQt5.QtCore import QByteArray, QCoreApplication, QDate, QDateTime, QTime
from PyQt5.QtSql import QSqlDatabase, QSqlQuery

SCHEMA = [
    "CREATE TABLE historySingers(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE historySongs(id INTEGER PRIMARY KEY AUTOINCREMENT, historySinger INT NOT NULL, "
    "filepath TEXT NOT NULL, artist TEXT, title TEXT, songid TEXT, keychange INT DEFAULT(0), "
    "plays INT DEFAULT(0), lastplay TIMESTAMP)",
    "CREATE INDEX idx_historySinger on historySongs(historySinger)",
    "PRAGMA user_version = 106",
]

def when(y, mo, d, h, mi, s):
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s))

# singer, artist, title, plays, last play (None: never stored). The blob artist is a value
# no text column of the peer's own would hold; the reader leaves that song out.
SONGS = [
    ("Ann", "Queen", "Bohemian Rhapsody", 3, when(2024, 3, 9, 21, 15, 0)),
    ("Ann", "ABBA", "Waterloo", None, when(2024, 3, 10, 20, 5, 30)),
    ("Bob", QByteArray(b"\x42\x00"), "Answer", 2, when(2024, 3, 9, 22, 0, 0)),
    ("Bob", "Toto", "Africa", 1, None),
    ("Émile", "Édith Piaf", "La Vie en rose", 0, when(2023, 12, 31, 23, 59, 59)),
]

def main(path):
    app = QCoreApplication(sys.argv)
    if os.path.exists(path):
        os.remove(path)
    db = QSqlDatabase.addDatabase("QSQLITE")
    db.setDatabaseName(path)
    if not db.open():
        sys.exit(db.lastError().text())
    query = QSqlQuery(db)
    for statement in SCHEMA:
        if not query.exec_(statement):
            sys.exit(query.lastError().text())
    ids = {}
    for singer, artist, title, plays, lastplay in SONGS:
        if singer not in ids:
            query.prepare("INSERT INTO historySingers (name) VALUES(:name)")
            query.bindValue(":name", singer)
            query.exec_()
            ids[singer] = query.lastInsertId()
        query.prepare("INSERT INTO historySongs (historySinger, filepath, artist, title, songid, plays, lastplay) "
                      "VALUES(:singer, :path, :artist, :title, '', :plays, :lastplay)")
        query.bindValue(":singer", ids[singer])
        query.bindValue(":path", "/karaoke/%s.zip" % title)
        query.bindValue(":artist", artist)
        query.bindValue(":title", title)
        query.bindValue(":plays", plays)
        query.bindValue(":lastplay", lastplay)
        if not query.exec_():
            sys.exit(query.lastError().text())
    db.close()
    del app

if __name__ == "__main__":
    main(os.path.join(os.path.dirname(os.path.abspath(__file__)), "openkj_history.db"))
