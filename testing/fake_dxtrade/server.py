#!/usr/bin/python3
"""A DXtrade-like web-trading server for tests, on one loopback port.

Serves the landing page (session cookie + CSRF meta tag), the login, the
account switch, the REST routes the adapter calls and the Atmosphere push
channel over WebSocket ("{len}|{json}" pieces, the tracking-id frame first).
Records every request (all headers in wire order, repeats kept, and bodies)
and every frame the client sent. Tests drive it through /__control/ (see
README.md beside this file).

Start: server.py [--port N] [--tls]; it prints "PORT <n>" on stdout once it listens
and exits on SIGTERM or SIGINT, or when its standard input is a pipe or socket that
reaches end of file (so a crashed test never leaves it behind).
"""

import argparse
import asyncio
import base64
import contextlib
import copy
import json
import logging
import os
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import time
import uuid

from aiohttp import WSMsgType, web

SESSION_COOKIE = "DXSESSION"
LANDING_COOKIE = "JSESSIONID"

DEFAULT_MODEL = {
    "username": "trader",
    "password": "secret",
    "csrf": "csrf-5f1c2a",
    # Extra Set-Cookie values of the landing page and of the login reply.
    "landing_cookies": ["locale=en_US; Path=/"],
    "login_cookies": [],
    "accounts": [
        {"id": "PAPER1", "accountCode": "PAPER1", "paperMoney": True, "cashType": "MARGIN",
         "tradeAssetTypes": ["STOCK", "ETF"], "currency": "USD"},
        {"id": "PAPER2", "accountCode": "PAPER2", "paperMoney": True, "cashType": "CASH",
         "tradeAssetTypes": ["STOCK"], "currency": "USD"},
        {"id": "LIVE1", "accountCode": "LIVE1", "paperMoney": False, "cashType": "MARGIN",
         "tradeAssetTypes": ["STOCK"], "currency": "USD"},
    ],
    "current_account": "PAPER1",
    "metrics": {
        "PAPER1": {"availableFunds": 50000.0, "equity": 100000.0, "stockBuyingPower": 200000.0,
                   "openPl": 125.5, "dayClosedPl": 0.0},
        "PAPER2": {"availableFunds": 1000.0, "equity": 1000.0, "stockBuyingPower": 1000.0},
        "LIVE1": {"availableFunds": 5.0, "equity": 5.0},
    },
    "positions": {
        "PAPER1": [{"uid": "pos-1", "accountId": "PAPER1", "symbol": "AAPL", "quantity": 100.0,
                    "cost": 15000.0, "costBasis": 150.0,
                    "positionKey": {"instrumentId": 1001, "positionCode": "AAPL-1"}}],
    },
    "orders": {"PAPER1": []},
    "instruments": [
        {"id": 1001, "symbol": "AAPL", "description": "Apple Inc.", "type": "STOCK", "currency": "USD",
         "precision": 2, "priceIncrement": 0.01, "lotSize": 1.0,
         "additionalFields": {"VELOCITY_EASY_TO_BORROW": "true"}},
        {"id": 1002, "symbol": "MSFT", "description": "Microsoft Corporation", "type": "STOCK",
         "currency": "USD", "precision": 2, "priceIncrement": 0.01, "lotSize": 1.0,
         "additionalFields": {"VELOCITY_EASY_TO_BORROW": "false"}},
    ],
    "exchanges": {"AAPL": "NASDAQ", "MSFT": "NASDAQ"},
    "default_routes": {"PAPER1": {"STOCK": "ROUTE_A"}, "PAPER2": {"STOCK": "ROUTE_B"}},
    "user_settings": {},
    "short_locate_destinations": ["LOCATE_A", "LOCATE_B"],
    # Which messages the snapshot sends, in order, and whether all of them go
    # in one frame ("|"-joined) or one frame each.
    "snapshot_types": ["ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS", "INSTRUMENTS",
                       "RAZA_DEFAULT_BROKERAGE_ROUTING", "USER_SETTINGS", "SHORT_LOCATE_DESTINATIONS"],
    "snapshot_one_frame": False,
    # Pushes that follow an account switch on every open channel.
    "push_on_switch": True,
    # How the account switch answers: "switch" (makes the account current), "error" (HTTP
    # 500, nothing changes) or "stay" (200 as if it switched, but nothing changes).
    "switch_reply": "switch",
    "next_id": 5000,
    # Market data pushed on a market-data subscription.
    "quotes": {"AAPL": {"bid": 189.9, "ask": 190.1, "markPrice": 190.0},
               "MSFT": {"bid": 409.5, "ask": 410.5, "markPrice": 410.0}},
    # What an order placed, cancelled or closing a position pushes: "changed" (an ORDERS message
    # of the changed order alone), "all" (the account's whole order list) or None (a placed or
    # closing order pushes the whole list, a cancel the cancelled order).
    "order_pushes": None,
    # Orders for these symbols are rejected (a MESSAGE push with the reason).
    "reject_symbols": {},
    "short_locates": [],
    "locate_rate": 0.05,
    "locate_provider": "LOCATE_A",
    # How long a locate offer stands, from the moment it is made.
    "locate_expiry_ms": 60000,
    # Request bodies of the subscriptions, last one first.
    "subscriptions": {"instruments": [], "marketdata": []},
}

DEFAULT_SCRIPT = [{"tracking": True}, {"snapshot": True}]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def piece(envelope):
    """One Atmosphere message: its length, then the JSON text."""
    text = compact(envelope)
    return f"{len(text)}|{text}"


def ws_text_frame(text):
    """The bytes of one unmasked server text frame (FIN set)."""
    data = text.encode("utf-8")
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x81, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 127, n)
    return head + data


class Channel:
    def __init__(self, index, tracking_id, ws, request):
        self.index = index
        self.tracking_id = tracking_id
        self.ws = ws
        self.request = request
        self.open = True
        self.silent = False
        self.closing = False  # a script step is closing the channel
        self.lock = asyncio.Lock()  # one script runs at a time


class QuoteStream:
    """QUOTE pushes sent in the background, paced at a rate or as fast as the channel takes
    them, each with a bid of its own (bid + k * step for the k-th quote) and stamped with
    its send time, so that a client can tell when each one reached it.

    Each frame takes the channel lock only while it is sent: order answers and other pushes
    go out between the quotes, as they would from a busy broker."""

    def __init__(self, spec):
        self.symbols = [str(s) for s in spec["symbols"]]
        if not self.symbols:
            raise ValueError("symbols required")
        self.rate = float(spec.get("rate") or 0)  # quotes per second; 0: no pacing
        if "count" in spec:
            self.count = int(spec["count"])
        else:
            self.count = int(round(self.rate * float(spec["seconds"])))
        self.bid = float(spec.get("bid", 100.0))
        self.step = float(spec.get("step", 0.01))
        self.spread = float(spec.get("spread", 0.02))
        self.one_frame = bool(spec.get("one_frame", False))
        self.channel = spec.get("channel", "all")
        # [k, symbol, bid, CLOCK_MONOTONIC ns, wall-clock ns] of every quote sent, in order.
        self.log = []
        self.started_ns = None
        self.ended_ns = None
        self.stopped = None  # why it ended early
        self.task = None

    def quote(self, k, now_ms):
        bid = round(self.bid + k * self.step, 6)
        return {"symbol": self.symbols[k % len(self.symbols)], "bid": bid,
                "ask": round(bid + self.spread, 6), "markPrice": round(bid + self.spread / 2, 6),
                "date": now_ms}

    def status(self, query):
        first = int(query.get("from", 0))
        limit = int(query.get("limit", len(self.log)))
        symbol = query.get("symbol")
        log = self.log[first:first + limit]
        if symbol is not None:
            log = [e for e in log if e[1] == symbol]
        return {"running": self.ended_ns is None, "count": self.count, "sent": len(self.log),
                "rate": self.rate, "started_ns": self.started_ns, "ended_ns": self.ended_ns,
                "stopped": self.stopped, "log": log}


class FakeDxtrade:
    def __init__(self):
        self.reset()

    def reset(self):
        # Stalled answers are let go, so a client still waiting on one gets an error.
        for transport in getattr(self, "stalled", []):
            transport.close()
        self.stalled = []
        self.hushed = False
        self.model = copy.deepcopy(DEFAULT_MODEL)
        self.requests = []
        self.frames = []
        self.rules = []
        self.scripts = []
        self.channels = []
        self.sessions = set()
        if getattr(self, "stream", None) is not None:
            self.stream.task.cancel()
        self.stream = None

    # --- helpers ---------------------------------------------------------

    def cookies_of(self, request):
        """Every cookie of every Cookie header (the client may send two)."""
        out = {}
        for value in request.headers.getall("Cookie", []):
            for part in value.split(";"):
                if "=" in part:
                    name, _, val = part.strip().partition("=")
                    out.setdefault(name.strip(), val.strip())
        return out

    def logged_in(self, request):
        return self.cookies_of(request).get(SESSION_COOKIE) in self.sessions

    def csrf_ok(self, request):
        return request.headers.get("X-CSRF-Token") == self.model["csrf"]

    def account(self, account_id):
        for a in self.model["accounts"]:
            if str(a.get("id")) == account_id:
                return a
        return None

    def envelope(self, kind, account_id=None):
        m = self.model
        cur = m["current_account"] if account_id is None else account_id
        if kind == "ACCOUNTS":
            return {"type": kind, "body": {"currentAccount": self.account(cur),
                                           "availableAccounts": m["accounts"]}}
        if kind == "ACCOUNT_METRICS":
            return {"type": kind, "accountId": cur, "body": {"allMetrics": m["metrics"].get(cur, {})}}
        if kind == "POSITIONS":
            return {"type": kind, "accountId": cur, "body": m["positions"].get(cur, [])}
        if kind == "ORDERS":
            return {"type": kind, "accountId": cur, "body": m["orders"].get(cur, [])}
        if kind == "INSTRUMENTS":
            return {"type": kind, "body": m["instruments"]}
        if kind == "RAZA_DEFAULT_BROKERAGE_ROUTING":
            return {"type": kind, "body": {"defaultRoutes": m["default_routes"]}}
        if kind == "USER_SETTINGS":
            return {"type": kind, "body": {"settings": m["user_settings"]}}
        if kind == "SHORT_LOCATE_DESTINATIONS":
            return {"type": kind, "body": {"destinationCodes": m["short_locate_destinations"]}}
        if kind == "ACCOUNT_SWITCHED":
            return {"type": kind, "body": {"accountId": cur}}
        raise ValueError(f"no snapshot message {kind}")

    def snapshot_frames(self, types=None):
        kinds = self.model["snapshot_types"] if types is None else types
        pieces = [piece(self.envelope(k)) for k in kinds]
        if self.model["snapshot_one_frame"]:
            return ["|".join(pieces)] if pieces else []
        return pieces

    # --- push channel ----------------------------------------------------

    async def run_steps(self, ch, steps):
        async with ch.lock:
            for step in steps:
                if not ch.open:
                    return
                await self.run_step(ch, step)

    async def run_step(self, ch, step):
        ws = ch.ws
        if "tracking" in step:
            tid = step.get("id", ch.tracking_id)
            await ws.send_str(f"{len(tid)}|{tid}")
        elif "snapshot" in step:
            for frame in self.snapshot_frames(step.get("types")):
                await ws.send_str(frame)
        elif "frame" in step:
            await ws.send_str(step["frame"])
        elif "message" in step:
            self.written_ns = time.time_ns()  # wall clock, as the page and the program stamp
            await ws.send_str(piece(step["message"]))
        elif "messages" in step:
            await ws.send_str("|".join(piece(e) for e in step["messages"]))
        elif "sleep_ms" in step:
            await asyncio.sleep(step["sleep_ms"] / 1000.0)
        elif "ping" in step:
            await ws.ping(step["ping"].encode())
        elif "binary" in step:
            await ws.send_bytes(step["binary"].encode())
        elif "split" in step:
            # One text frame whose bytes leave in two writes with a pause.
            raw = ws_text_frame(step["split"])
            cut = step.get("at", len(raw) // 2)
            transport = ch.request.transport
            transport.write(raw[:cut])
            await asyncio.sleep(step.get("pause_ms", 100) / 1000.0)
            transport.write(raw[cut:])
        elif "close" in step:
            ch.open = False
            ch.closing = True
            await ws.close(code=step.get("code", 1000))
        elif "drop" in step:
            ch.open = False
            ch.request.transport.close()
        elif "silent" in step:
            ch.silent = True
        elif "stream" in step:
            # A quote stream from now on (as POST stream), so that a channel keeps pushing
            # after its snapshot without the script holding the channel meanwhile.
            self.start_stream(step["stream"])
        elif "abort" in step:
            # TCP reset: no close frame, no orderly FIN.
            ch.open = False
            sock = ch.request.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ch.request.transport.abort()
        elif "deaf" in step:
            # Reads nothing more from the client (its close frame goes unanswered); the
            # connection stays open.
            ch.request.transport.pause_reading()
        else:
            raise ValueError(f"unknown step {step}")

    async def channel(self, request):
        if not self.logged_in(request):
            return web.json_response({"error": "not logged in"}, status=401)
        ws = web.WebSocketResponse(autoping=True, max_msg_size=0)
        await ws.prepare(request)
        ch = Channel(len(self.channels), str(uuid.uuid4()), ws, request)
        self.channels.append(ch)
        script = self.scripts.pop(0) if self.scripts else DEFAULT_SCRIPT
        task = asyncio.ensure_future(self.run_steps(ch, script))
        try:
            async for msg in ws:
                if msg.type == WSMsgType.TEXT:
                    self.frames.append({"channel": ch.index, "type": "text", "data": msg.data})
                    await self.on_client_text(ch, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self.frames.append({"channel": ch.index, "type": "binary",
                                        "data": msg.data.decode("utf-8", "replace")})
        finally:
            if ch.closing:
                # The script's own close ended the loop above: let it go out with its code
                # (cancelled here, it would leave aiohttp to close with 1000).
                with contextlib.suppress(Exception):
                    await asyncio.wait_for(asyncio.shield(task), 5)
            if ws.close_code is not None:
                # 0: the client's close frame carried no status code.
                self.frames.append({"channel": ch.index, "type": "close", "code": ws.close_code or None})
            ch.open = False
            task.cancel()
        return ws

    async def on_client_text(self, ch, text):
        try:
            msg = json.loads(text)
        except ValueError:
            return
        if isinstance(msg, dict) and msg.get("type") == "SAVE_USER_SETTINGS":
            settings = (msg.get("body") or {}).get("settings") or {}
            self.model["user_settings"].update(settings)
            if not ch.silent:
                await self.push_all([{"message": self.envelope("USER_SETTINGS")}])

    async def push_all(self, steps, which="all"):
        targets = [c for c in self.channels if c.open and not c.silent]
        if which == "latest":
            targets = targets[-1:]
        elif isinstance(which, int):
            targets = [c for c in self.channels if c.index == which and c.open]
        for ch in targets:
            await self.run_steps(ch, steps)
        return len(targets)

    def stream_targets(self, which):
        targets = [c for c in self.channels if c.open and not c.silent]
        if which == "latest":
            return targets[-1:]
        if isinstance(which, int):
            return [c for c in targets if c.index == which]
        return targets

    async def run_stream(self, st):
        st.started_ns = time.monotonic_ns()
        start = time.monotonic()
        try:
            k = 0
            while k < st.count:
                # Behind time or unpaced, it still yields once a frame, so that requests are
                # answered meanwhile.
                delay = start + k / st.rate - time.monotonic() if st.rate > 0 else 0
                await asyncio.sleep(max(delay, 0))
                targets = self.stream_targets(st.channel)
                if not targets:
                    st.stopped = "no open channel"
                    return
                n = st.count - k if st.one_frame else 1
                now_ms = self.now_ms()
                text = "|".join(piece({"type": "QUOTE", "body": [st.quote(k + i, now_ms)]}) for i in range(n))
                for i, ch in enumerate(targets):
                    async with ch.lock:
                        if not ch.open:
                            continue
                        if i == 0:
                            mono, wall = time.monotonic_ns(), time.time_ns()
                            for j in range(k, k + n):
                                q = st.quote(j, now_ms)
                                st.log.append([j, q["symbol"], q["bid"], mono, wall])
                        await ch.ws.send_str(text)
                k += n
        except asyncio.CancelledError:
            st.stopped = "stopped"
            raise
        except Exception as e:  # the channel went away under a send
            st.stopped = f"channel failed: {e!r}"
        finally:
            st.ended_ns = time.monotonic_ns()

    def start_stream(self, spec):
        if self.stream is not None and self.stream.ended_ns is None:
            self.stream.task.cancel()
        self.stream = QuoteStream(spec)
        self.stream.task = asyncio.ensure_future(self.run_stream(self.stream))
        return {"count": self.stream.count}

    # --- HTTP routes ------------------------------------------------------

    async def landing(self, request):
        page = ("<!DOCTYPE html><html><head><title>DXtrade</title>"
                f'<meta name="csrf" content="{self.model["csrf"]}">'
                "</head><body>web trader</body></html>")
        resp = web.Response(text=page, content_type="text/html")
        sid = uuid.uuid4().hex
        resp.headers.add("Set-Cookie", f"{LANDING_COOKIE}={sid}; Path=/; HttpOnly")
        for c in self.model["landing_cookies"]:
            resp.headers.add("Set-Cookie", c)
        return resp

    async def login(self, request):
        try:
            body = json.loads(await request.text())
        except ValueError:
            return web.json_response({"error": "bad json"}, status=400)
        if LANDING_COOKIE not in self.cookies_of(request):
            return web.json_response({"error": "no landing cookie"}, status=403)
        ok = (isinstance(body, dict) and body.get("username") == self.model["username"]
              and body.get("password") == self.model["password"])
        if not ok:
            return web.json_response({"loginInfoTO": {"successful": False, "reason": "BAD_CREDENTIALS"}})
        token = uuid.uuid4().hex
        self.sessions.add(token)
        resp = web.json_response({"loginInfoTO": {"successful": True, "userName": body["username"]}})
        resp.headers.add("Set-Cookie", f"{SESSION_COOKIE}={token}; Path=/; HttpOnly")
        for c in self.model["login_cookies"]:
            resp.headers.add("Set-Cookie", c)
        return resp

    def guarded(self, handler):
        """The handler behind the session and CSRF checks."""
        async def checked(request):
            refused = self.guard(request)
            return refused if refused is not None else await handler(request)
        return checked

    def guard(self, request, need_csrf=True):
        if not self.logged_in(request):
            return web.json_response({"error": "not logged in"}, status=401)
        if need_csrf and not self.csrf_ok(request):
            return web.json_response({"error": "bad csrf token"}, status=403)
        return None

    async def switch(self, request):
        account_id = request.query.get("accountId", "")
        if self.account(account_id) is None:
            return web.Response(text=f"unknown account {account_id}", status=404)
        reply = self.model["switch_reply"]
        if reply == "error":
            return web.Response(text="account switch failed", status=500)
        if reply == "stay":
            return web.json_response({"accountId": account_id})
        self.model["current_account"] = account_id
        resp = web.json_response({"accountId": account_id})
        resp.headers.add("Set-Cookie", f"DXACCOUNT={account_id}; Path=/")
        if self.model["push_on_switch"]:
            kinds = ["ACCOUNT_SWITCHED", "ACCOUNTS", "ACCOUNT_METRICS", "POSITIONS", "ORDERS"]
            await self.push_all([{"message": self.envelope(k)} for k in kinds])
        return resp

    async def user_settings(self, request):
        try:
            body = json.loads(await request.text())
            self.model["user_settings"].update(body["settings"])
        except (ValueError, KeyError, TypeError, AttributeError):
            return web.json_response({"error": "bad settings"}, status=400)
        return web.json_response({"settings": self.model["user_settings"]})

    # --- trading routes ---------------------------------------------------

    def now_ms(self):
        return int(time.time() * 1000)

    def next_id(self):
        self.model["next_id"] += 1
        return self.model["next_id"]

    def account_param(self, request):
        account_id = request.query.get("accountId", "")
        if self.account(account_id) is None:
            return None, web.Response(text=f"unknown account {account_id}", status=404)
        return account_id, None

    def orders_of(self, account_id):
        return self.model["orders"].setdefault(account_id, [])

    async def push_orders(self, account_id, orders):
        env = {"type": "ORDERS", "accountId": account_id, "body": orders}
        await self.push_all([{"message": env}])

    async def push_order_change(self, account_id, order, whole_by_default):
        """The ORDERS push after `order` changed, as the model's order_pushes says."""
        mode = self.model.get("order_pushes")
        whole = whole_by_default if mode is None else mode == "all"
        await self.push_orders(account_id, self.orders_of(account_id) if whole else [order])

    async def push_positions(self, account_id):
        await self.push_all([{"message": self.envelope("POSITIONS", account_id)}])

    def fill_price(self, symbol, side):
        q = self.model["quotes"].get(symbol, {})
        return q.get("ask" if side == "BUY" else "bid", q.get("markPrice", 100.0))

    def apply_fill(self, account_id, symbol, signed_qty, price):
        positions = self.model["positions"].setdefault(account_id, [])
        for p in positions:
            if p.get("symbol") == symbol:
                p["quantity"] = p.get("quantity", 0.0) + signed_qty
                if p["quantity"] == 0:
                    positions.remove(p)
                return
        instrument = next((i for i in self.model["instruments"] if i.get("symbol") == symbol), {})
        positions.append({"uid": f"pos-{self.next_id()}", "accountId": account_id, "symbol": symbol,
                          "quantity": float(signed_qty), "cost": signed_qty * price, "costBasis": price,
                          "positionKey": {"instrumentId": instrument.get("id"),
                                          "positionCode": f"{symbol}-{self.next_id()}"}})

    def make_order(self, account_id, symbol, side, order_type, qty, tif, request_id, effect,
                   limit=None, stop=None):
        oid = self.next_id()
        now = self.now_ms()
        order = {"orderId": oid, "orderCode": f"OC-{oid}", "orderChainId": oid, "account": account_id,
                 "version": 1, "clientOrderId": request_id, "type": order_type, "instrument": symbol,
                 "status": "WORKING", "finalStatus": False, "side": side, "timeInForce": tif,
                 "quantity": float(qty), "filledQuantity": 0.0, "remainingQuantity": float(qty),
                 "legs": [{"instrument": symbol, "positionEffect": effect, "quantity": float(qty),
                           "legRatio": 1.0}],
                 "createdTime": now, "modifiedTime": now}
        if limit is not None:
            order["limitPrice"] = limit
        if stop is not None:
            order["stopPrice"] = stop
        reason = self.model["reject_symbols"].get(symbol)
        if reason:
            order.update({"status": "REJECTED", "finalStatus": True, "remainingQuantity": 0.0,
                          "rejectReason": reason})
        elif order_type == "MARKET":
            price = self.fill_price(symbol, side)
            order.update({"status": "COMPLETED", "finalStatus": True, "filledQuantity": float(qty),
                          "remainingQuantity": 0.0, "averagePrice": price, "lastFillTime": now})
            self.apply_fill(account_id, symbol, qty if side == "BUY" else -qty, price)
        return order

    def read_order_body(self, body):
        """The order request, or the reason it is refused."""
        if not isinstance(body, dict):
            return None, "body is not an object"
        if self.account(str(body.get("accountId", ""))) is None:
            return None, f"unknown account {body.get('accountId')}"
        legs = body.get("legs")
        if not isinstance(legs, list) or len(legs) != 1 or not isinstance(legs[0], dict):
            return None, "exactly one leg expected"
        side, kind, qty = body.get("orderSide"), body.get("orderType"), body.get("quantity")
        if side not in ("BUY", "SELL"):
            return None, f"bad orderSide {side}"
        if kind not in ("MARKET", "LIMIT", "STOP_MARKET", "STOP_LIMIT"):
            return None, f"bad orderType {kind}"
        if not isinstance(qty, (int, float)) or isinstance(qty, bool) or qty == 0:
            return None, "bad quantity"
        if (side == "SELL") != (qty < 0):
            return None, "quantity sign does not match orderSide"
        if kind in ("LIMIT", "STOP_LIMIT") and not isinstance(body.get("limitPrice"), (int, float)):
            return None, "limitPrice required"
        if kind in ("STOP_MARKET", "STOP_LIMIT") and not isinstance(body.get("stopPrice"), (int, float)):
            return None, "stopPrice required"
        if not isinstance(body.get("requestId"), str) or not isinstance(body.get("timeInForce"), str):
            return None, "requestId and timeInForce required"
        if not isinstance(legs[0].get("symbol"), str):
            return None, "leg symbol required"
        return body, None

    async def json_body(self, request):
        try:
            return json.loads(await request.text())
        except ValueError:
            return None

    async def pre_check(self, request):
        body, why = self.read_order_body(await self.json_body(request))
        if why:
            return web.json_response({"error": why}, status=400)
        leg = body["legs"][0]
        price = body.get("limitPrice") or self.fill_price(leg["symbol"], body["orderSide"])
        effect = abs(body["quantity"]) * price
        bp = self.model["metrics"].get(body["accountId"], {}).get("stockBuyingPower", 0.0)
        return web.json_response({"resultingBP": bp - effect, "estimatedBPEffect": effect,
                                  "metrics": {"potentialDayTrader": False}})

    async def place_order(self, request):
        body, why = self.read_order_body(await self.json_body(request))
        if why:
            return web.json_response({"error": why}, status=400)
        leg = body["legs"][0]
        account_id = body["accountId"]
        order = self.make_order(account_id, leg["symbol"], body["orderSide"], body["orderType"],
                                abs(body["quantity"]), body["timeInForce"], body["requestId"],
                                leg.get("positionEffect", "OPENING"), body.get("limitPrice"),
                                body.get("stopPrice"))
        self.orders_of(account_id).append(order)
        await self.push_order_change(account_id, order, True)
        if order["status"] == "REJECTED":
            await self.push_all([{"message": {"type": "MESSAGE", "body": [
                {"messageCategory": "TRADE_LOG",
                 "parametersTO": {"orderStatus": "REJECTED", "rejectReason": order["rejectReason"],
                                  "symbol": leg["symbol"], "orderKey": order["orderCode"]}}]}}])
        elif order["status"] == "COMPLETED":
            await self.push_positions(account_id)
        return web.json_response({"orderId": order["orderId"], "orderCode": order["orderCode"],
                                  "requestId": body["requestId"], "status": order["status"]})

    async def cancel_order(self, request):
        account_id, refused = self.account_param(request)
        if refused is not None:
            return refused
        chain = request.query.get("orderChainId", "")
        for order in self.orders_of(account_id):
            if str(order.get("orderChainId")) == chain:
                if order.get("finalStatus"):
                    return web.Response(text=f"order {chain} is final", status=409)
                order.update({"status": "CANCELED", "finalStatus": True, "remainingQuantity": 0.0,
                              "version": order.get("version", 1) + 1, "modifiedTime": self.now_ms()})
                await self.push_order_change(account_id, order, False)
                return web.json_response({"orderChainId": order["orderChainId"], "status": "CANCELED"})
        return web.Response(text=f"order {chain} not found", status=404)

    async def close_position(self, request):
        body = await self.json_body(request)
        key = body.get("positionKey") if isinstance(body, dict) else None
        if not isinstance(key, dict) or not isinstance(body.get("requestId"), str):
            return web.json_response({"error": "positionKey and requestId required"}, status=400)
        account_id = key.get("accountId", self.model["current_account"])
        if self.account(str(account_id)) is None:
            return web.Response(text=f"unknown account {account_id}", status=404)
        for p in self.model["positions"].get(account_id, []):
            if (p.get("positionKey") or {}).get("positionCode") == key.get("positionCode"):
                qty = p.get("quantity", 0.0)
                side = "SELL" if qty > 0 else "BUY"
                order = self.make_order(account_id, p["symbol"], side, "MARKET", abs(qty), "DAY",
                                        body["requestId"], "CLOSING")
                self.orders_of(account_id).append(order)
                await self.push_order_change(account_id, order, True)
                await self.push_positions(account_id)
                return web.json_response({"orderId": order["orderId"], "status": order["status"]})
        return web.Response(text=f"position {key.get('positionCode')} not found", status=404)

    # --- lookups and subscriptions ----------------------------------------

    async def suggest(self, request):
        text = request.query.get("text", "").upper()
        hits = [{"id": i.get("id"), "name": i.get("symbol"), "description": i.get("description"),
                 "type": i.get("type"), "exchange": self.model["exchanges"].get(i.get("symbol")),
                 "tickSize": i.get("priceIncrement")}
                for i in self.model["instruments"] if str(i.get("symbol", "")).upper().startswith(text)]
        return web.json_response({"root": {"suggests": hits}})

    async def instrument_info(self, request):
        symbol = request.query.get("symbol", "")
        for i in self.model["instruments"]:
            if i.get("symbol") == symbol:
                return web.json_response(i)
        return web.Response(text=f"unknown symbol {symbol}", status=404)

    async def subscribe_instruments(self, request):
        body = await self.json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("instruments"), list):
            return web.json_response({"error": "instruments required"}, status=400)
        self.model["subscriptions"]["instruments"].insert(0, body)
        known = [i for i in self.model["instruments"] if i.get("symbol") in body["instruments"]]
        if known:
            await self.push_all([{"message": {"type": "INSTRUMENTS", "body": known}}])
        return web.json_response({})

    async def market_data(self, request):
        body = await self.json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("symbolsToAdd"), list):
            return web.json_response({"error": "symbolsToAdd required"}, status=400)
        self.model["subscriptions"]["marketdata"].insert(0, body)
        quotes = [dict(self.model["quotes"][s], symbol=s, date=self.now_ms())
                  for s in body["symbolsToAdd"] if s in self.model["quotes"]]
        if quotes:
            await self.push_all([{"message": {"type": "QUOTE", "body": quotes}}])
        return web.json_response({})

    async def order_history(self, request):
        cur = self.model["current_account"]
        await self.push_orders(cur, self.orders_of(cur))
        return web.json_response({})

    # --- short locates ----------------------------------------------------

    def locate(self, locate_id):
        for loc in self.model["short_locates"]:
            if str(loc["orderId"]) == locate_id:
                return loc
        return None

    async def push_locate(self, loc):
        await self.push_all([{"message": {"type": "SHORT_LOCATE_ORDER", "body": [loc]}}])

    async def locate_issue(self, request):
        account_id, refused = self.account_param(request)
        if refused is not None:
            return refused
        symbol = request.query.get("symbol", "")
        try:
            qty = int(request.query.get("quantity", ""))
        except ValueError:
            qty = 0
        if qty <= 0 or not symbol:
            return web.Response(text="symbol and a positive quantity required", status=400)
        rate = self.model["locate_rate"]
        loc = {"orderId": self.next_id(), "accountId": account_id, "accountCode": account_id,
               "createdTime": self.now_ms(), "state": "LOCATE_OFFER_RECEIVED", "symbol": symbol,
               "requestedQuantity": qty, "offerQuantity": qty, "filledQuantity": 0,
               "offerPrice": rate, "fillPrice": 0.0, "totalPrice": round(rate * qty, 2),
               "provider": self.model["locate_provider"], "expiresIn": self.now_ms() + self.model["locate_expiry_ms"]}
        self.model["short_locates"].append(loc)
        await self.push_locate(loc)
        return web.json_response({"orderId": loc["orderId"], "state": loc["state"]})

    async def locate_answer(self, request):
        account_id, refused = self.account_param(request)
        if refused is not None:
            return refused
        accept = request.path.endswith("/accept")
        locate_id = request.query.get("shortLocateOrderId" if accept else "locateId", "")
        loc = self.locate(locate_id)
        if loc is None or loc["accountId"] != account_id:
            return web.Response(text=f"locate {locate_id} not found", status=404)
        if accept:
            loc["state"] = "LOCATE_OFFER_ACCEPTED"
            await self.push_locate(loc)
        else:
            loc["state"] = "DECLINED"
            await self.push_all([{"message": {"type": "SHORT_LOCATE_STATUS", "body": {
                "id": str(loc["orderId"]), "symbol": loc["symbol"], "status": "DECLINED",
                "requestedQuantity": loc["requestedQuantity"], "destination": loc["provider"]}}}])
        return web.json_response({"orderId": loc["orderId"], "state": loc["state"]})

    # --- control API ------------------------------------------------------

    async def control(self, request):
        what = request.match_info["what"]
        body = {}
        if request.can_read_body:
            text = await request.text()
            body = json.loads(text) if text.strip() else {}
        if what == "reset":
            for ch in self.channels:
                if ch.open:
                    ch.open = False
                    ch.request.transport.close()
            self.reset()
            return web.json_response({})
        if what == "requests":
            return web.json_response(self.requests)
        if what == "frames":
            return web.json_response(self.frames)
        if what == "channels":
            return web.json_response([{"index": c.index, "tracking_id": c.tracking_id, "open": c.open,
                                       "silent": c.silent} for c in self.channels])
        if what == "model":
            if request.method == "POST":
                self.model.update(body)
            return web.json_response(self.model)
        if what == "rule":
            self.rules.append(body)
            return web.json_response({"rules": len(self.rules)})
        if what == "clear_rules":
            self.rules = []
            return web.json_response({})
        if what == "hush":
            # Every drip goes silent from now on, its connection left open until reset.
            self.hushed = True
            return web.json_response({})
        if what == "script":
            self.scripts.append(body["steps"])
            return web.json_response({"queued": len(self.scripts)})
        if what == "push":
            self.written_ns = None
            n = await self.push_all(body["steps"], body.get("channel", "all"))
            # When the last message step was written out.
            return web.json_response({"channels": n, "written_ns": self.written_ns})
        if what in ("stream", "burst") and request.method == "POST":
            spec = dict(body)
            if what == "burst":
                spec.pop("rate", None)
            try:
                return web.json_response(self.start_stream(spec))
            except (KeyError, ValueError, TypeError) as e:
                return web.json_response({"error": f"bad stream: {e}"}, status=400)
        if what == "stream":
            if self.stream is None:
                return web.json_response({"running": False, "count": 0, "sent": 0, "log": []})
            return web.json_response(self.stream.status(request.query))
        if what == "stop_stream":
            if self.stream is not None and self.stream.ended_ns is None:
                self.stream.task.cancel()
                with contextlib.suppress(asyncio.CancelledError):
                    await self.stream.task
            return web.json_response({"sent": len(self.stream.log) if self.stream else 0})
        return web.json_response({"error": f"no control {what}"}, status=404)

    # --- recording and rules ------------------------------------------------

    def match_rule(self, request):
        for rule in self.rules:
            if rule.get("method", request.method) != request.method:
                continue
            if rule.get("path") != request.path:
                continue
            if "times" in rule:
                if rule["times"] <= 0:
                    continue
                rule["times"] -= 1
            return rule
        return None

    @web.middleware
    async def middleware(self, request, handler):
        if request.path.startswith("/__control/"):
            return await handler(request)
        raw = await request.read()
        self.requests.append({
            "method": request.method,
            "path": request.path,
            "raw_path": request.raw_path,
            "query": [[k, v] for k, v in request.query.items()],
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": raw.decode("utf-8", "replace"),
            "received_ns": time.monotonic_ns(),
            **self.connection_facts(request),
        })
        rule = self.match_rule(request)
        if rule:
            if "delay_ms" in rule:
                await asyncio.sleep(rule["delay_ms"] / 1000.0)
            if rule.get("action") == "drip":
                await self.drip(request, rule)
                raise asyncio.CancelledError()
            if rule.get("action") == "drop":
                request.transport.close()
                raise asyncio.CancelledError()
            if rule.get("action") == "stall":
                # Nothing (or, with "status", headers and the first part of the body), then
                # silence with the connection left open.
                if "status" in rule:
                    body = rule.get("body", "").encode("utf-8")
                    head = (f"HTTP/1.1 {rule['status']} Whatever\r\n"
                            f"Content-Type: text/plain\r\nContent-Length: {len(body) + 100}\r\n\r\n")
                    request.transport.write(head.encode("latin-1") + body)
                self.stalled.append(request.transport)
                await asyncio.sleep(3600)
                raise asyncio.CancelledError()
            if rule.get("action") == "truncate":
                # Headers promising more body than is sent, then the connection closes.
                body = rule.get("body", "").encode("utf-8")
                head = (f"HTTP/1.1 {rule.get('status', 200)} Whatever\r\n"
                        f"Content-Type: text/plain\r\nContent-Length: {len(body) + 100}\r\n\r\n")
                request.transport.write(head.encode("latin-1") + body)
                request.transport.close()
                raise asyncio.CancelledError()
            if "close_after_ms" in rule:
                # Answered as a kept connection, then closed by the server while idle.
                asyncio.get_running_loop().call_later(rule["close_after_ms"] / 1000.0, request.transport.close)
            if "status" in rule:
                if "body_b64" in rule:
                    data = base64.b64decode(rule["body_b64"])
                elif "body_size" in rule:
                    data = b"x" * rule["body_size"]
                else:
                    data = rule.get("body", "").encode("utf-8")
                resp = web.Response(status=rule["status"], body=data,
                                    content_type=rule.get("content_type", "text/plain"))
                for name, value in rule.get("headers", []):
                    resp.headers.add(name, value)
                if rule.get("gzip"):
                    resp.enable_compression(web.ContentCoding.gzip)
                return resp
        return await handler(request)

    # --- connections: which one carried a request, slow replies ------------

    @staticmethod
    def connection_facts(request):
        """The client's port (one per TCP connection) and, on TLS, whether the
        handshake resumed an earlier session."""
        facts = {"conn": request.transport.get_extra_info("peername")[1]}
        tls = request.transport.get_extra_info("ssl_object")
        if tls is not None:
            facts["tls_resumed"] = tls.session_reused
        return facts

    async def drip(self, request, rule):
        """One byte every interval_ms: with "status", whole headers and then the body
        (promising more than ever comes); without, the status line and a header that goes
        on for drip_bytes."""
        if "status" in rule:
            body = rule.get("body", "x" * 100000).encode("utf-8")
            head = (f"HTTP/1.1 {rule['status']} OK\r\n"
                    f"Content-Type: text/plain\r\nContent-Length: {len(body) + 1}\r\n\r\n")
            request.transport.write(head.encode("latin-1"))
        else:
            body = b"HTTP/1.1 200 OK\r\nX-Slow: " + b"s" * rule.get("drip_bytes", 100000)
        self.stalled.append(request.transport)
        for i in range(len(body)):
            if request.transport.is_closing():
                return
            if self.hushed:
                await asyncio.sleep(3600)
                return
            request.transport.write(body[i:i + 1])
            await asyncio.sleep(rule.get("interval_ms", 100) / 1000.0)

    def app(self):
        app = web.Application(middlewares=[self.middleware], client_max_size=64 * 1024 * 1024)
        r = app.router
        r.add_route("*", "/__control/{what}", self.control)
        r.add_get("/", self.landing)
        r.add_post("/api/auth/login", self.login)
        r.add_post("/api/accounts/switch", self.guarded(self.switch))
        r.add_put("/api/users/settings", self.guarded(self.user_settings))
        r.add_get("/client/connector", self.channel)
        r.add_post("/api/prospectiveMetrics/orders/single", self.guarded(self.pre_check))
        r.add_post("/api/orders/single", self.guarded(self.place_order))
        r.add_delete("/api/orders/cancel", self.guarded(self.cancel_order))
        r.add_post("/api/positions/close", self.guarded(self.close_position))
        r.add_get("/api/suggest/multiasset", self.guarded(self.suggest))
        r.add_get("/api/instruments/info", self.guarded(self.instrument_info))
        r.add_put("/api/instruments/subscribeInstrumentSymbols", self.guarded(self.subscribe_instruments))
        r.add_put("/api/marketdata", self.guarded(self.market_data))
        r.add_post("/api/orders/historyToOrders", self.guarded(self.order_history))
        r.add_post("/api/shortlocate/issue", self.guarded(self.locate_issue))
        r.add_post("/api/shortlocate/accept", self.guarded(self.locate_answer))
        r.add_post("/api/shortlocate/decline", self.guarded(self.locate_answer))
        return app


def self_signed_context(stack, cert_out=None):
    """A server TLS context on a throw-away certificate (no client trusts it, unless it is
    handed the copy written to cert_out)."""
    folder = stack.enter_context(tempfile.TemporaryDirectory())
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    if cert_out:
        shutil.copyfile(cert, cert_out)
    return context


def stdin_is_a_pipe():
    """Looked at before anything opens a descriptor: one opened in a closed input's place
    would be taken for it."""
    if sys.stdin is None:
        return False
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


async def main(watch_stdin):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", action="store_true",
                        help="serve https and wss with a fresh self-signed certificate for 127.0.0.1")
    parser.add_argument("--cert-out", help="with --tls: also write the certificate to this file, for a client to trust")
    parser.add_argument("--current-account", help="the account a session starts on (LIVE1: a live one)")
    parser.add_argument("--switch-reply", choices=["switch", "error", "stay"],
                        help="how the account switch answers (the model's switch_reply)")
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    stack = contextlib.ExitStack()
    server = FakeDxtrade()
    if args.current_account is not None:
        DEFAULT_MODEL["current_account"] = args.current_account
    if args.switch_reply is not None:
        DEFAULT_MODEL["switch_reply"] = args.switch_reply
    server.reset()
    runner = web.AppRunner(server.app(), access_log=None, handle_signals=False)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", args.port))
    tls = None
    if args.tls:
        tls = self_signed_context(stack, args.cert_out)
    site = web.SockSite(runner, sock, ssl_context=tls)
    await site.start()
    print(f"PORT {sock.getsockname()[1]}", flush=True)

    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))

    # Only a pipe or a socket is a parent that may die: its end of file ends the server. Any
    # other input (a terminal, /dev/null, a file, none) is left alone; a signal ends it.
    def stdin_readable():
        if not os.read(0, 4096) and not stop.done():
            loop.remove_reader(0)
            stop.set_result(None)

    if watch_stdin:
        loop.add_reader(0, stdin_readable)
    await stop
    # A channel that reads nothing more (a "deaf" step) would hold the clean-up for its
    # whole time-out.
    for ch in server.channels:
        if ch.request.transport is not None:  # None once the client has gone
            ch.request.transport.close()
    await runner.cleanup()
    stack.close()


if __name__ == "__main__":
    asyncio.run(main(stdin_is_a_pipe()))
