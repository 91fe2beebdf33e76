"""A host client on the LAN server's "/host" that answers the phones' library searches
from a fixed songbook, standing in for the desktop's own search answers.

Usage: library_host.py PORT TOKEN SONGS_JSON FLAG. Once connected it creates the file FLAG;
it runs until its standard input closes.
SONGS_JSON is a list of {"id", "artist", "title"}; a search matches artist or title by
substring, ignoring case.
"""
import asyncio
import json
import sys

import websockets

PORT, TOKEN, SONGS, FLAG = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]


def answer(search):
    query = search["query"].strip().lower()
    found = [dict(song, is_taken=False) for song in SONGS
             if not query or query in song["artist"].lower() or query in song["title"].lower()]
    return {"type": "library_results", "request_id": search["request_id"], "songs": found,
            "total_count": len(found), "page": search["page"], "has_more": False}


async def serve(ws):
    async for frame in ws:
        message = json.loads(frame)
        if message.get("type") == "browse_library_forwarded":
            await ws.send(json.dumps(answer(message)))


async def main():
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/host?token={TOKEN}") as ws:
        open(FLAG, "w").close()
        reader = asyncio.create_task(serve(ws))
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
        reader.cancel()


asyncio.run(main())
