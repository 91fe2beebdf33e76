"""The peer of the fan-out benchmark: a plain Python `websockets` server that relays
every frame a host sends on "/host" to every phone on "/singer", as it came.

It prints its port, answers each phone's first frame with one greeting, and stops when
a host sends the text "quit".
"""
import asyncio
import logging
import resource

import websockets

PHONES = set()


async def handler(ws, path):
    try:
        await serve(ws, path)
    except websockets.ConnectionClosed:
        pass  # the benchmark's phones leave without a closing handshake


async def serve(ws, path):
    if path.startswith("/host"):
        async for frame in ws:
            if frame == "quit":
                STOP.set()
                return
            websockets.broadcast(PHONES, frame)
        return
    await ws.recv()
    PHONES.add(ws)
    try:
        await ws.send('{"type":"show_connected"}')
        await ws.wait_closed()
    finally:
        PHONES.discard(ws)


async def main():
    global STOP
    # Phones that vanish mid-close are the benchmark's own doing, not news.
    for name in ("websockets", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    STOP = asyncio.Event()
    # One socket per phone: a thousand phones need more than the usual 1024 descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    async with websockets.serve(handler, "127.0.0.1", 0, compression=None, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await STOP.wait()


asyncio.run(main())
