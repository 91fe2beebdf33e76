"""Real WebSocket clients against a running LAN server: phones on /singer, hosts on /host.

Usage: lan_clients.py CASE PORT TOKEN [FLAG_DIR]. Exit status 0 when the case holds; the
failed check is printed otherwise. Every wait has a generous timeout; nothing sleeps blind.
"""
import asyncio
import contextlib
import json
import os
import sys
import traceback

import websockets

PORT = int(sys.argv[2])
TOKEN = sys.argv[3]
FLAGS = sys.argv[4] if len(sys.argv) > 4 else None
BASE = f"ws://127.0.0.1:{PORT}"
WAIT = 20


def check(cond, what):
    if not cond:
        raise AssertionError(what)


OPEN = []


async def connect(url, **kw):
    ws = await websockets.connect(url, close_timeout=2, **kw)
    OPEN.append(ws)
    return ws


async def host(token=TOKEN, **kw):
    return await connect(f"{BASE}/host?token={token}", **kw)


async def phone(name=None, device="", first=None, **kw):
    ws = await connect(f"{BASE}/singer", **kw)
    if first is None:
        first = {"type": "connect_to_show", "name": name, "device_id": device}
    await ws.send(json.dumps(first))
    return ws


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), WAIT))


async def recv_type(ws, kind):
    """The next message of `kind`, skipping others."""
    while True:
        m = await recv(ws)
        if m["type"] == kind:
            return m


async def recv_expected(ws, kind, strays):
    """The next message of `kind`. Only frames listed in `strays` may come before it: those the
    server may send at any moment, such as the refresh of a host that arrived just before the
    phone. Each stray is taken off the list once seen, so it cannot come twice."""
    while True:
        m = await recv(ws)
        if m["type"] == kind:
            return m
        check(m in strays, f"{m} came before {kind}")
        strays.remove(m)


async def until_marker(ws, marker_type, strays=None):
    """Every message received before the next `marker_type`, less the `strays` it met."""
    seen = []
    while True:
        m = await recv(ws)
        if m["type"] == marker_type:
            return seen
        if strays is not None and m in strays:
            strays.remove(m)
        else:
            seen.append(m)


async def refused_status(path, headers=None):
    try:
        ws = await websockets.connect(f"{BASE}{path}", extra_headers=headers or {})
        await ws.close()
        return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


ROTATION = {"type": "rotation_update", "line": [{"names": ["Ann"], "is_group": False, "wait_secs": 240}],
            "is_playing": True, "is_break_playing": True, "host_slots": [
                {"request_id": "r1", "slot": 0, "singer_name": "Ann", "is_current": True}],
            "blocked_song_keys": ["9c829edd-44cb-5226-b3c3-c239e9ed6659"], "kj_name": "KJ"}
# What every phone hears when a host connects while requests are open. The host's socket
# opens before the server publishes it, so a phone that joins right after may hear it late.
HOST_ARRIVED = {"type": "requests_toggled", "accepting": True}


async def joined(name, device="", account=None):
    ws = await phone(name, device) if account is None else await phone(
        first={"type": "connect_to_show", "name": name, "device_id": device, "account_id": account})
    hello = await recv(ws)
    check(hello["type"] == "show_connected", f"{name} greeted with {hello}")
    return ws


async def case_host_refusals():
    check(await refused_status(f"/host?token={TOKEN}&token={TOKEN}", {"Origin": "http://evil.example"}) == 400,
          "a repeated token is 400 even with a refused origin")
    check(await refused_status(f"/host?token={TOKEN}", {"Origin": "http://evil.example"}) == 403,
          "a refused origin with the right token is 403")
    check(await refused_status("/host", {"Origin": "http://localhost:1234"}) == 401, "no token is 401, not 400")
    check(await refused_status("/host?token=wrong") == 401, "a wrong token is 401")
    check(await refused_status(f"/host?token={TOKEN}", {"Origin": "http://LOCALHOST"}) == 101, "localhost passes")
    check(await refused_status("/singer", {"Origin": "http://evil.example"}) == 403, "the singer socket checks too")
    check(await refused_status("/singer", {"Origin": f"http://127.0.0.1:{PORT}"}) == 101, "own host passes")


async def case_greetings():
    h = await host()
    await h.send(json.dumps(ROTATION))
    state = await recv_type(h, "rotation_state")
    check("blocked_song_keys" not in state and state["host_slots"][0]["singer_name"] == "Ann", f"host form {state}")
    ann = await phone("  Ann  ", "dev-ann")
    hello = await recv(ann)
    check(hello == {"type": "show_connected", "show_name": "Local Show", "accepting_requests": True,
                    "venue_lat": None, "venue_lng": None, "show_code": None}, f"first greeting {hello}")
    rot = await recv(ann)
    check(rot["type"] == "rotation_update" and "host_slots" not in rot and "blocked_song_keys" not in rot,
          f"singer form {rot}")
    connected = await recv_type(h, "singer_connected")
    check(connected["name"] == "Ann", "name trimmed for the host")
    ident = await recv_type(h, "singer_identity")
    check(ident["device_id"] == "dev-ann", "identity carries the device")
    await h.send(json.dumps({"type": "requests_toggled", "accepting": False}))
    await recv_type(ann, "requests_toggled")
    bob = await phone("Bob")
    hello = await recv(bob)
    check(hello["accepting_requests"] is False, "closed requests in the greeting")
    check((await recv(bob))["type"] == "rotation_update", "then the rotation")
    check(await recv(bob) == {"type": "requests_toggled", "accepting": False}, "then requests_toggled false")
    # A second host refreshes every phone.
    h2 = await host()
    check((await recv(h2))["type"] == "rotation_state", "a new host is greeted with the rotation")
    check((await recv_type(ann, "rotation_update"))["kj_name"] == "KJ", "phones refreshed")
    check(await recv(ann) == {"type": "requests_toggled", "accepting": False}, "then the flag")


async def case_host_table():
    h1, h2 = await host(), await host()
    ann = await joined("Ann", "d1", account="a")
    late = [HOST_ARRIVED, HOST_ARRIVED]
    for m, expect in [
        ({"type": "song_playing", "singer_name": "Ann", "song_title": "Song"},
         {"type": "song_playing", "singer_name": "Ann", "song_title": "Song"}),
        ({"type": "song_completed", "singer_names": ["Ann"], "applause": 3}, {"type": "song_completed"}),
        ({"type": "applause_total", "count": 5}, {"type": "applause_count", "count": 5}),
        ({"type": "request_confirmed", "singer_name": "Ann", "request_id": "r", "slot": 2},
         {"type": "request_confirmed", "singer_name": "Ann", "request_id": "r", "slot": 2}),
        ({"type": "request_rejected", "singer_name": "Ann", "reason": "no"},
         {"type": "request_rejected", "singer_name": "Ann", "reason": "no"}),
        ({"type": "pause_expired", "singer_name": "Ann"}, {"type": "pause_expired", "singer_name": "Ann"}),
        ({"type": "singer_removed", "singer_name": "Ann", "reason": "bye"},
         {"type": "removed_from_queue", "singer_name": "Ann", "reason": "bye"}),
        ({"type": "claim_verdict", "account_id": "a", "target_name": "Ann", "accepted": True},
         {"type": "claim_result", "account_id": "a", "target_name": "Ann", "accepted": True}),
        ({"type": "check_in_result", "singer_name": "Ann", "accepted": True, "slot": 1, "message": "ok"},
         {"type": "check_in_result", "singer_name": "Ann", "accepted": True, "slot": 1, "message": "ok"}),
        ({"type": "broadcast_tip_thank_you", "singer_name": "Ann", "amount": "$5"},
         {"type": "tip_thank_you", "singer_name": "Ann", "amount": "$5"}),
        ({"type": "rename_result", "old_name": "x", "new_name": "y", "accepted": False, "reason": "r"},
         {"type": "rename_result", "old_name": "x", "new_name": "y", "accepted": False, "reason": "r"}),
    ]:
        await h1.send(json.dumps(m))
        got = await recv_expected(ann, expect["type"], late)
        check(got == expect, f"{m['type']} gave {got}")
    await h1.send(json.dumps({"type": "send_group_invites", "request_id": "g", "song_title": "Duet",
                              "requestor_name": "ANN", "member_names": ["ann", "Bob", "Cy"]}))
    invites = [await recv_expected(ann, "group_invite", late), await recv_expected(ann, "group_invite", late)]
    check([i["singer_name"] for i in invites] == ["Bob", "Cy"], f"invites skip the requestor {invites}")
    for remote, relayed in [("remote_play", "remote_play_requested"), ("remote_next", "remote_next_requested"),
                            ("remote_skip_break", "remote_skip_break_requested")]:
        await h1.send(json.dumps({"type": remote}))
        for h in (h1, h2):
            check((await recv_type(h, relayed)) == {"type": relayed}, f"{remote} relayed to every host")
    await h1.send(json.dumps({"type": "remote_move_singer", "request_id": "r", "to_slot": 3}))
    check((await recv_type(h2, "remote_move_singer_requested"))["to_slot"] == 3, "move relayed with its fields")
    await h1.send(json.dumps({"type": "release_name_claim", "name": "nobody"}))
    await h1.send(json.dumps({"type": "release_name_claim", "name": "ann"}))
    check(await recv_expected(ann, "name_taken", late) == {"type": "name_taken", "name": "ann"},
          "only the real release is published")
    await h1.send("not json")
    await h1.send(json.dumps({"type": "lan_join_url", "url": None}))
    await h1.send(json.dumps({"type": "remote_stop"}))
    check((await recv_type(h1, "remote_stop_requested"))["type"] == "remote_stop_requested",
          "bad frames leave the host connected")


async def case_singer_refusals():
    ann = await joined("Ann", "d1")
    req = {"type": "submit_request", "song_id": 7, "artist": "Queen", "title": "Bohemian Rhapsody",
           "singer_name": "", "singer_count": 1, "singer_names": []}
    await ann.send(json.dumps(req))
    check(await recv(ann) == {"type": "request_rejected", "singer_name": "Ann",
                              "reason": "The host is not connected right now — please try again in a moment."},
          "no host")
    h = await host()
    await recv_type(ann, "requests_toggled")
    await h.send(json.dumps(ROTATION))
    await recv_type(ann, "rotation_update")
    await ann.send(json.dumps(req))
    check((await recv(ann))["reason"] == '"Bohemian Rhapsody" is not available at this show — the host has it on '
          "tonight's blocked list.", "blocked by key")
    await ann.send(json.dumps(dict(req, title="Other", singer_name="ANN")))
    got = await recv_type(h, "new_request")
    check(got["singer_name"] == "ANN" and got["title"] == "Other" and got["song_id"] == 7, f"forwarded {got}")
    await h.send(json.dumps({"type": "requests_toggled", "accepting": False}))
    await recv_type(ann, "requests_toggled")
    await ann.send(json.dumps(dict(req, title="Other")))
    check((await recv(ann))["reason"] == "The host is not accepting requests at this time.", "closed")
    await ann.send(json.dumps({"type": "rename_self", "new_name": "   "}))
    check(await recv(ann) == {"type": "rename_result", "old_name": "Ann", "new_name": "", "accepted": False,
                              "reason": "Stage name can't be empty"}, "blank rename")
    await ann.send(json.dumps({"type": "browse_library", "query": "q", "page": 0, "page_size": 500,
                               "request_id": "b1"}))
    got = await recv_type(h, "browse_library_forwarded")
    check(got["page"] == 1 and got["page_size"] == 100 and got["singer_name"] == "Ann", f"clamped {got}")
    for _ in range(11):
        await ann.send(json.dumps({"type": "send_applause"}))
    await ann.send(json.dumps({"type": "pause_self"}))
    seen = await until_marker(h, "singer_paused")
    check(sum(1 for m in seen if m["type"] == "applause_received") == 10, "applause limited to ten")
    check((await recv(ann)) == {"type": "pause_confirmed", "singer_name": "Ann"}, "pause confirmed")


# The searches of one phone that the server keeps waiting for the host's answers.
WAITING_SEARCHES = 8


async def case_search_answers():
    h = await host()
    ann = await joined("Ann", "d-ann")
    bob = await joined("Bob", "d-bob")
    anon = await phone(first={"type": "browse_library", "query": "c", "page": 1, "page_size": 10,
                              "request_id": "search-1"})
    await recv(anon)
    late = {ws: [HOST_ARRIVED] for ws in (ann, bob, anon)}
    # Every phone numbers its searches alike.
    for ws, query in ((ann, "a"), (bob, "b")):
        await ws.send(json.dumps({"type": "browse_library", "query": query, "page": 1, "page_size": 10,
                                  "request_id": "search-1"}))
    forwarded = {}
    while len(forwarded) < 3:
        got = await recv_type(h, "browse_library_forwarded")
        forwarded[got["query"]] = got["request_id"]
    check(len(set(forwarded.values())) == 3, f"each search goes to the host under an id of its own {forwarded}")

    def answer(request_id, total):
        return json.dumps({"type": "library_results", "request_id": request_id, "songs": [], "total_count": total,
                           "page": 1, "has_more": False})
    # Answered in another order than asked, once more, and under the phones' own id.
    for query, total in (("b", 2), ("c", 3), ("a", 1), ("a", 9)):
        await h.send(answer(forwarded[query], total))
    await h.send(answer("search-1", 99))
    await h.send(json.dumps({"type": "song_completed"}))
    for ws, wanted in ((ann, [("search-1", 1)]), (bob, [("search-1", 2)]), (anon, [("search-1", 3)])):
        seen = await until_marker(ws, "song_completed", late[ws])
        check([(m["request_id"], m["total_count"]) for m in seen] == wanted, f"each phone its own answer, once: {seen}")
    # A phone searching faster than the host answers gets only its newest searches' answers.
    for i in range(WAITING_SEARCHES + 1):
        await ann.send(json.dumps({"type": "browse_library", "query": f"many {i}", "page": 1, "page_size": 10,
                                   "request_id": f"s{i}"}))
    many = []
    while len(many) < WAITING_SEARCHES + 1:
        many.append((await recv_type(h, "browse_library_forwarded"))["request_id"])
    for i, request_id in enumerate(many):
        await h.send(answer(request_id, 100 + i))
    await h.send(json.dumps({"type": "song_completed"}))
    newest = [(f"s{i}", 100 + i) for i in range(1, WAITING_SEARCHES + 1)]
    for ws, wanted in ((ann, newest), (bob, []), (anon, [])):
        seen = await until_marker(ws, "song_completed", late[ws])
        check([(m["request_id"], m["total_count"]) for m in seen] == wanted, f"the newest answers alone: {seen}")


async def case_admission():
    long_name = "é" * 31
    ws = await phone(long_name)
    check(await recv(ws) == {"type": "connection_rejected", "singer_name": long_name,
                             "reason": "Stage name must be 30 characters or fewer."}, "31 characters refused")
    await asyncio.wait_for(ws.wait_closed(), WAIT)
    await (await joined("é" * 30, "dx")).close()
    a = await joined("Ann", "dev-a")
    b = await phone(" ann ", "dev-b")
    check(await recv(b) == {"type": "name_taken", "name": "ann"}, "another device cannot take the name")
    await a.close()
    b = await phone("ANN", "dev-b")
    check((await recv(b))["type"] == "name_taken", "the claim outlives the connection of a real device")
    k1, k2 = await joined("KIOSK", "k1"), await joined("Kiosk", "k2")
    anon = await phone(first={"type": "browse_library", "query": "", "page": 1, "page_size": 10})
    check((await recv(anon))["type"] == "show_connected", "a browsing page is admitted")
    bad = await phone(first={"type": "submit_request", "song_id": 1, "singer_name": "x", "singer_count": 1,
                             "singer_names": []})
    await asyncio.wait_for(bad.wait_closed(), WAIT)
    check(bad.close_code == 1005, f"any other first message is closed without a code ({bad.close_code})")
    sub = await connect(f"{BASE}/singer", subprotocols=["tv.v1", "other"])
    check(sub.subprotocol == "tv.v1", "the first subprotocol is chosen")
    await k1.close(), await k2.close(), await anon.close(), await sub.close()


async def case_fault_mends():
    h = await host()
    ann = await joined("Ann", "d-ann")
    bob = await joined("Bob", "d-bob")
    anon = await phone(first={"type": "browse_library", "query": "", "page": 1, "page_size": 10})
    await recv(anon)
    late = {ws: [HOST_ARRIVED] for ws in (ann, bob, anon)}
    # Direct messages and tip thank-yous reach only their singer.
    await h.send(json.dumps({"type": "direct_message_to_singer", "message_id": "m1", "singer_name": "ann",
                             "text": "hi", "allow_reply": True}))
    await h.send(json.dumps({"type": "song_completed"}))
    check([m["type"] for m in await until_marker(ann, "song_completed", late[ann])] == ["direct_message_from_host"],
          "Ann gets her message")
    for other in (bob, anon):
        check(await until_marker(other, "song_completed", late[other]) == [], "nobody else sees it")
    # A message to the host carries the connection's own name.
    await bob.send(json.dumps({"type": "send_message_to_host", "singer_name": "Ann", "text": "from bob"}))
    got = await recv_type(h, "singer_message_received")
    check(got["singer_name"] == "Bob" and got["message_id"].startswith("msg-"), f"sender is Bob: {got}")
    # A rename cannot take another device's name, nor a banned one.
    await bob.send(json.dumps({"type": "rename_self", "new_name": "ANN"}))
    got = await recv_type(bob, "rename_result")
    check(got["accepted"] is False and got["old_name"] == "Bob", f"claimed name refused {got}")
    await h.send(json.dumps({"type": "ban_singer", "singer_name": "Mallory"}))
    # The ban travels on the host's socket, the rename on Bob's: the host's later frame coming
    # back shows the ban is in force before Bob tries the name.
    await h.send(json.dumps({"type": "remote_stop"}))
    await recv_type(h, "remote_stop_requested")
    await bob.send(json.dumps({"type": "rename_self", "new_name": "mallory"}))
    check((await recv_type(bob, "rename_result"))["accepted"] is False, "banned name refused")
    # A request for a banned singer is refused to the phone that asked, which stays.
    await bob.send(json.dumps({"type": "submit_request", "song_id": 3, "artist": "a", "title": "t",
                               "singer_name": "Mallory", "singer_count": 1, "singer_names": []}))
    check(await recv_type(bob, "request_rejected") == {
        "type": "request_rejected", "singer_name": "Mallory",
        "reason": "Songs cannot be requested for that singer at this show."}, "banned request refused")
    await bob.send(json.dumps({"type": "pause_self"}))
    check((await recv_type(bob, "pause_confirmed"))["singer_name"] == "Bob", "the asking phone stays")
    check((await recv_type(h, "singer_paused"))["name"] == "Bob", "no request reached the host before")


def refusals(seen):
    return [m for m in seen if m["type"] in ("connection_rejected", "name_taken")]


async def case_bans():
    h = await host()
    ann, bob = await joined("Ann", "d-ann"), await joined("Bob", "d-bob")
    late = {ws: [HOST_ARRIVED] for ws in (ann, bob)}
    # Each ban ends the connection of the one phone it matches, by name, device or
    # account; the phones around it hear nothing of it.
    for ban, name, hello in [
        ({"type": "ban_singer", "singer_name": " cy "}, "Cy", {"device_id": "d-cy"}),
        ({"type": "set_banned_singers", "banned": [{"name": "Someone", "device_id": "d-dee", "account_id": None}]},
         "Dee", {"device_id": "d-dee"}),
        ({"type": "set_banned_singers", "banned": [{"name": "", "device_id": None, "account_id": "acc-eve"}]},
         "Eve", {"device_id": "d-eve", "account_id": "acc-eve"}),
    ]:
        victim = await phone(first=dict({"type": "connect_to_show", "name": name}, **hello))
        check((await recv(victim))["type"] == "show_connected", f"{name} joined")
        await h.send(json.dumps(ban))
        check(await recv_type(victim, "connection_rejected") == {
            "type": "connection_rejected", "singer_name": name, "reason": "Connection rejected"}, f"{name} told")
        await asyncio.wait_for(victim.wait_closed(), WAIT)
        check(victim.close_code == 1005, f"{name} closed by the server ({victim.close_code})")
        check((await recv_type(h, "singer_disconnected"))["name"] == name, f"{name} gone for the host")
        await h.send(json.dumps({"type": "song_completed"}))
        for other in (ann, bob):
            check(refusals(await until_marker(other, "song_completed", late[other])) == [],
                  f"the ban of {name} left the others alone")
    # A phone whose name becomes a banned one is refused at its next message, which the
    # host never hears.
    await h.send(json.dumps({"type": "ban_singer", "singer_name": "Mallory"}))
    fay = await joined("Fay", "d-fay")
    await h.send(json.dumps({"type": "rename_result", "old_name": "Fay", "new_name": "Mallory", "accepted": True,
                             "reason": ""}))
    await recv_type(fay, "rename_result")
    # The refusal may close the phone before its second message is out.
    for message in ({"type": "check_in"}, {"type": "pause_self"}):
        with contextlib.suppress(websockets.ConnectionClosed):
            await fay.send(json.dumps(message))
    check((await recv_type(fay, "connection_rejected"))["singer_name"] == "Mallory", "a banned name is refused")
    await asyncio.wait_for(fay.wait_closed(), WAIT)
    seen = await until_marker(h, "singer_disconnected")
    check([m for m in seen if m["type"] in ("check_in_requested", "singer_paused")] == [],
          f"nothing of the banned phone reached the host: {seen}")
    # A released name is told to the phones that held it alone, which stay connected.
    await h.send(json.dumps({"type": "release_name_claim", "name": "ann"}))
    await h.send(json.dumps({"type": "song_completed"}))
    check(refusals(await until_marker(ann, "song_completed", late[ann])) == [{"type": "name_taken", "name": "ann"}],
          "Ann hears her name is released")
    check(refusals(await until_marker(bob, "song_completed", late[bob])) == [], "Bob hears nothing of it")
    await ann.send(json.dumps({"type": "pause_self"}))
    check((await recv_type(ann, "pause_confirmed"))["singer_name"] == "Ann", "Ann is still connected")


async def case_kiosk_rename():
    h = await host()
    k1, k2 = await joined("Kiosk", "k1"), await joined("Kiosk", "k2")
    late = {ws: [HOST_ARRIVED] for ws in (k1, k2)}
    await k1.send(json.dumps({"type": "rename_self", "new_name": " Ann "}))
    asked = await recv_type(h, "singer_rename_requested")
    check((asked["old_name"], asked["new_name"]) == ("Kiosk", "Ann"), f"the host is asked {asked}")
    await h.send(json.dumps({"type": "rename_result", "old_name": "Kiosk", "new_name": "Ann", "accepted": True,
                             "reason": ""}))
    for ws in (k1, k2):
        await recv_expected(ws, "rename_result", late[ws])
    # The new name is the renamed kiosk's: no other device joins under it.
    intruder = await phone("ann", "dev-x")
    check(await recv(intruder) == {"type": "name_taken", "name": "ann"}, "the renamed kiosk holds its new name")
    # Only the kiosk that asked took the name; the other is still a kiosk.
    for to in ("Ann", "Kiosk"):
        await h.send(json.dumps({"type": "direct_message_to_singer", "message_id": f"m-{to}", "singer_name": to,
                                 "text": "hi", "allow_reply": False}))
    await h.send(json.dumps({"type": "song_completed"}))
    for ws, expected in ((k1, "m-Ann"), (k2, "m-Kiosk")):
        got = [m.get("message_id") for m in await until_marker(ws, "song_completed", late[ws])]
        check(got == [expected], f"{expected} alone reached its phone, not {got}")
    # A renamed singer's old name is free again.
    bob = await joined("Bob", "d-bob")
    await bob.send(json.dumps({"type": "rename_self", "new_name": "Rob"}))
    await recv_type(h, "singer_rename_requested")
    await h.send(json.dumps({"type": "rename_result", "old_name": "Bob", "new_name": "Rob", "accepted": True,
                             "reason": ""}))
    await recv_type(bob, "rename_result")
    await (await joined("Bob", "d-other")).close()


async def case_private_accounts():
    h = await host()
    ann = await joined("Ann", "d-ann", account="acct-ann")
    bob = await joined("Bob", "d-bob")
    late = {ws: [HOST_ARRIVED] for ws in (ann, bob)}
    rotation = dict(ROTATION, line=[{"names": ["Ann", "Bob"], "is_group": True, "account_ids": ["acct-ann", None]}],
                    hidden_avatar_accounts=["acct-ann"])
    await h.send(json.dumps(rotation))
    seen = await recv_expected(bob, "rotation_update", late[bob])
    check(seen["line"][0]["account_ids"] == [None, None] and seen["hidden_avatar_accounts"] == [],
          f"phones read no account: {seen}")
    check("acct-ann" not in json.dumps(seen), "no account anywhere in what phones read")
    state = await recv_type(h, "rotation_state")
    check(state["line"][0]["account_ids"] == ["acct-ann", None], "the paired host clients keep them")
    newcomer = await joined("Cy", "d-cy")
    stored = await recv_type(newcomer, "rotation_update")
    check("acct-ann" not in json.dumps(stored), f"nor does a phone greeted with the stored line: {stored}")
    # The verdict on a claim reaches the account's own phone only.
    await h.send(json.dumps({"type": "claim_verdict", "account_id": "acct-ann", "target_name": "Annie",
                             "accepted": True}))
    await h.send(json.dumps({"type": "song_completed"}))
    got = await until_marker(ann, "song_completed", late[ann])
    check([m["type"] for m in got if m["type"] != "rotation_update"] == ["claim_result"], f"Ann hears it: {got}")
    check(all(m["type"] != "claim_result" for m in await until_marker(bob, "song_completed", late[bob])),
          "Bob does not")
    # The host learns which account the asking phone presented, not one guessed from its name.
    for ws, account in ((ann, "acct-ann"), (bob, None)):
        await ws.send(json.dumps({"type": "check_in"}))
        got = await recv_type(h, "check_in_requested")
        check(got["account_id"] == account, f"check-in told {got}")
        await ws.send(json.dumps({"type": "rename_self", "new_name": "DJ Ray"}))
        got = await recv_type(h, "singer_rename_requested")
        check(got["account_id"] == account, f"rename told {got}")


async def wait_flag(name):
    path = os.path.join(FLAGS, name)
    for _ in range(WAIT * 20):
        if os.path.exists(path):
            return
        await asyncio.sleep(0.05)
    raise AssertionError(f"flag {name} never came")


def raise_flag(name):
    open(os.path.join(FLAGS, name), "w").close()


async def case_token_regeneration():
    quiet, busy = await host(), await host()
    raise_flag("connected")
    await wait_flag("replaced")
    check(await refused_status(f"/host?token={TOKEN}") == 401, "the old token no longer connects")
    await quiet.send(json.dumps({"type": "remote_play"}))
    await asyncio.wait_for(quiet.wait_closed(), WAIT)
    check(quiet.close_code == 1006, "a frame from an old host ends it without a close frame")
    ann = await joined("Ann")
    await ann.send(json.dumps({"type": "pause_self"}))
    await asyncio.wait_for(busy.wait_closed(), WAIT)
    check(busy.close_code == 1005, "a message for an old host gets a close frame first")


async def case_slow_phone():
    h = await host()
    slow = await phone("Slow", "ds", max_queue=1, read_limit=2 ** 16)
    fast = await joined("Fast", "df")
    await recv_type(h, "singer_identity")
    await recv_type(h, "singer_identity")
    pad = "x" * 20000
    total = 1500
    for i in range(total):
        await h.send(json.dumps({"type": "request_rejected", "singer_name": pad, "reason": str(i)}))
    last_fast = None
    while last_fast != str(total - 1):
        last_fast = (await recv_type(fast, "request_rejected"))["reason"]
    seen = []
    while not seen or seen[-1] != str(total - 1):
        seen.append((await recv_type(slow, "request_rejected"))["reason"])
    check(len(seen) < total, f"the slow phone skipped what it lost ({len(seen)} of {total})")
    numbers = [int(s) for s in seen]
    check(numbers == sorted(numbers), "what it got is in order")


async def case_first_frame():
    # The server here gives a phone 2 s for its first frame.
    ann = await joined("Ann", "d-ann")
    quiet = await connect(f"{BASE}/singer")
    await asyncio.wait_for(quiet.wait_closed(), WAIT)
    check(quiet.close_code == 1006, f"a phone that says nothing is dropped ({quiet.close_code})")
    await ann.send(json.dumps({"type": "pause_self"}))
    check((await recv_type(ann, "pause_confirmed"))["singer_name"] == "Ann", "a phone that said who it is stays")


async def case_crowd():
    # The server here keeps at most 3 sockets that have not said who they are.
    quiet = [await connect(f"{BASE}/singer") for _ in range(3)]
    try:
        await connect(f"{BASE}/singer", open_timeout=WAIT)
        check(False, "a fourth quiet socket was let in")
    except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed, OSError):
        pass
    # One of them says who it is: there is room for a phone again.
    await quiet[0].send(json.dumps({"type": "connect_to_show", "name": "Ann", "device_id": "d-ann"}))
    check((await recv(quiet[0]))["type"] == "show_connected", "the first one joins")
    bob = await joined("Bob", "d-bob")
    await bob.send(json.dumps({"type": "pause_self"}))
    check((await recv_type(bob, "pause_confirmed"))["singer_name"] == "Bob", "a new phone joins once there is room")


async def case_idle_crowd():
    """Idle upgrades, from a process that may open as many sockets as it likes, until told to go."""
    import resource
    import socket
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # One socket the way the crowd comes, while the server still has descriptors to spare:
    # the sanitizer's type checks, which need a descriptor of their own when they first
    # meet a type, have then met every type the crowd brings.
    first = await connect(f"{BASE}/singer")
    await first.close()
    raise_flag("ready")
    await wait_flag("go")
    upgrade = (b"GET /singer HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    crowd = []
    # More than the server can take under its limit, fewer than its backlog holds beyond that.
    for _ in range(100):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=WAIT)
        s.sendall(upgrade)
        crowd.append(s)
    raise_flag("connected")
    await wait_flag("release")
    for s in crowd:
        s.close()


# A crowd of this many sockets, then one phone: it joins well inside the 10 s a quiet
# upgrade is kept and the 30 s a keep-alive connection waits for its next request, the
# times a phone used to be locked out for.
CROWD = 300
JOIN_BOUND = 5
# The upgrades one source address may have waiting for their first frame.
PER_ADDRESS = 32


def unlimited_descriptors():
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def raw(source="127.0.0.1"):
    return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", PORT, local_addr=(source, 0)), WAIT)


async def answer_status(reader):
    """The status of one HTTP answer, read whole (its body by its length)."""
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT)
    lines = head.decode("latin-1").split("\r\n")
    length = next((int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:")), 0)
    await asyncio.wait_for(reader.readexactly(length), WAIT)
    return int(lines[0].split(" ")[1])


async def health(source="127.0.0.1"):
    reader, writer = await raw(source)
    writer.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    status = await answer_status(reader)
    writer.close()
    return status


UPGRADE = (b"GET /singer HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


async def crowd_of(first_bytes):
    crowd = []
    for _ in range(CROWD):
        reader, writer = await raw()
        writer.write(first_bytes)
        crowd.append((reader, writer))
    return crowd


async def one_phone_joins(source):
    started = asyncio.get_running_loop().time()
    ws = await connect(BASE + "/singer", local_addr=(source, 0))
    await ws.send(json.dumps({"type": "connect_to_show", "name": "Newcomer at " + source, "device_id": "d-new-" + source}))
    hello = await recv(ws)
    took = asyncio.get_running_loop().time() - started
    check(hello["type"] == "show_connected", f"the newcomer is greeted, not {hello}")
    check(took < JOIN_BOUND, f"the newcomer waited {took:.1f} s")
    await ws.close()


async def case_crowd_keepalive():
    """Page loads answered and kept alive take no place a phone needs."""
    unlimited_descriptors()
    crowd = await crowd_of(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    for reader, _ in crowd:
        check(await answer_status(reader) == 200, "every page load is answered")
    await one_phone_joins("127.0.0.1")
    check(await health() == 200, "/health answers")
    for _, writer in crowd:
        writer.close()


async def case_crowd_slow():
    """Requests that never end, from one address, take no place a phone needs."""
    unlimited_descriptors()
    crowd = await crowd_of(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
    # Taken in the order they came: an answer to a later one means the crowd is in.
    check(await health() == 200, "/health answers")
    await one_phone_joins("127.0.0.1")
    for _, writer in crowd:
        writer.close()


async def case_crowd_idle():
    """Upgrades that never send a first frame fill one address's share, not the room's."""
    unlimited_descriptors()
    crowd = await crowd_of(UPGRADE)
    statuses = [await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), WAIT) for reader, _ in crowd]
    statuses = [int(head.split(b" ")[1]) for head in statuses]
    upgraded = statuses.count(101)
    check(0 < upgraded <= PER_ADDRESS and statuses.count(503) == CROWD - upgraded,
          f"one address has {PER_ADDRESS} upgrades waiting at most: {upgraded} upgraded, "
          f"{sorted(set(statuses))} answered")
    await one_phone_joins("127.0.0.2")
    check(await health() == 200, "/health answers the crowded address too")
    for _, writer in crowd:
        writer.close()


async def case_flood_hold():
    """Connections that say nothing, from a process that may open as many as it likes,
    held until told to go."""
    unlimited_descriptors()
    crowd = []
    # More than a server under a limit of 64 takes, fewer than its backlog holds beyond that.
    for _ in range(150):
        crowd.append(await raw())
    raise_flag("flooded")
    await wait_flag("release")
    for _, writer in crowd:
        writer.close()


async def case_kiosk_budget():
    h = await host()
    kiosk = await joined("Kiosk", "k1")
    cy = await joined("Cy", "d-cy")

    def request(name, i):
        return json.dumps({"type": "submit_request", "song_id": i, "artist": "a", "title": f"t{i}",
                           "singer_name": name, "singer_count": 1, "singer_names": []})
    full = ("You have 20 songs waiting for the host already. Ask for more once the host has placed some "
            "of them.")
    # A kiosk asks for the room: each singer named at it has a budget of their own.
    for i in range(20):
        await kiosk.send(request("Ann", i))
    await kiosk.send(request(" ANN ", 20))
    check((await recv_type(kiosk, "request_rejected")) == {"type": "request_rejected", "singer_name": "ANN",
                                                           "reason": full}, "Ann's 21st is refused")
    await kiosk.send(request("Bob", 21))
    await kiosk.send(json.dumps({"type": "pause_self"}))
    names = [m["singer_name"] for m in await until_marker(h, "singer_paused") if m["type"] == "new_request"]
    check(names == ["Ann"] * 20 + ["Bob"], f"the kiosk's requests for Ann and then Bob reached the host: {names}")
    # A phone stands for its own singer: the names it asks for share its one budget.
    for i in range(20):
        await cy.send(request(f"Guest {i}", 100 + i))
    await cy.send(request("Guest 20", 120))
    check((await recv_type(cy, "request_rejected"))["singer_name"] == "Guest 20", "the phone's 21st is refused")
    await cy.send(json.dumps({"type": "pause_self"}))
    names = [m["singer_name"] for m in await until_marker(h, "singer_paused") if m["type"] == "new_request"]
    check(names == [f"Guest {i}" for i in range(20)], f"twenty of the phone's reached the host: {names}")


async def case_show_ended():
    ann = await joined("Ann", "d")
    raise_flag("connected")
    check(await recv_type(ann, "show_ended") == {"type": "show_ended", "reason": "The host ended the show.",
                                                 "host_lost": False}, "phones hear the show ended")
    await asyncio.wait_for(ann.wait_closed(), WAIT)
    # 1005: a close frame without a code came; a socket that just dropped would be 1006.
    check(ann.close_code == 1005, f"the server closes with a close frame ({ann.close_code})")


async def run_case(case):
    await case()
    await asyncio.gather(*(ws.close() for ws in OPEN))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    try:
        asyncio.run(run_case(CASES[sys.argv[1]]))
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        # A timeout says nothing of its own: the line of this file that waited does.
        here = [f for f in traceback.extract_tb(e.__traceback__) if f.filename == __file__]
        # Every line of this file on the way, so a helper's line names the case's too.
        where = " at line " + " < ".join(f"{f.lineno}: {f.line}" for f in reversed(here)) if here else ""
        print(f"FAILED {sys.argv[1]}{where}: {type(e).__name__}: {e}")
        sys.exit(1)
    print("ok")
