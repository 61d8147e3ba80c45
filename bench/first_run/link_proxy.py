#!/usr/bin/env python3
"""A slow link on loopback: forwards TCP connections from 127.0.0.1:LISTEN to
127.0.0.1:TARGET as if through one link of RATE Mbit/s each way with a round
trip of RTT ms, shared by every connection (a first-in first-out queue per
direction, as at a real bottleneck).

  link_proxy.py LISTEN TARGET [--rate-mbit 100] [--rtt-ms 40]

Each chunk read from one side is given the link's next free slot (its size at
the rate), then delivered half a round trip after it has been sent. The
link's queue holds at most 50 ms of sending (a router's buffer): while it is
full no connection is read from, so the senders' own flow control takes over;
the bytes on their way (a round trip's worth at the rate) are not limited, so
one connection alone can fill the link. A connection whose reader does not
read holds at most 4 MiB. A new connection waits one round trip before its
first byte, as for the TCP handshake. Prints "ready" on standard output once
it listens; ends on SIGTERM or SIGINT. Only loopback addresses are used."""
import argparse
import asyncio
import signal
import sys

CHUNK = 64 * 1024
BACKLOG_SECONDS = 0.05
QUEUE_LIMIT = 4 << 20


class Link:
    """One direction of the link: a rate and a one-way delay."""

    def __init__(self, rate_bytes, delay):
        self.rate = rate_bytes
        self.delay = delay
        self.free_at = 0.0

    def arrival(self, now, size):
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at + self.delay


async def pump(reader, writer, link):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    room = asyncio.Condition()
    queued = 0

    async def deliver():
        nonlocal queued
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
            async with room:
                queued -= len(data)
                room.notify_all()
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            async with room:
                await room.wait_for(lambda: queued < QUEUE_LIMIT)
            backlog = link.free_at - loop.time()
            while backlog > BACKLOG_SECONDS:
                await asyncio.sleep(backlog - BACKLOG_SECONDS)
                backlog = link.free_at - loop.time()
            data = await reader.read(CHUNK)
            if not data:
                break
            async with room:
                queued += len(data)
            queue.put_nowait((link.arrival(loop.time(), len(data)), data))
    except (ConnectionError, OSError):
        pass
    # The end of the stream reaches the other side after the bytes before it.
    queue.put_nowait((loop.time() + link.delay, None))
    try:
        await sender
    except (ConnectionError, OSError):
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen", type=int)
    parser.add_argument("target", type=int)
    parser.add_argument("--rate-mbit", type=float, default=100.0)
    parser.add_argument("--rtt-ms", type=float, default=40.0)
    args = parser.parse_args()
    rate = args.rate_mbit * 1e6 / 8
    delay = args.rtt_ms / 2000.0
    up, down = Link(rate, delay), Link(rate, delay)

    async def serve(client_reader, client_writer):
        await asyncio.sleep(2 * delay)  # the handshake's round trip
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(
            pump(client_reader, server_writer, up), pump(server_reader, client_writer, down), return_exceptions=True
        )
        for w in (client_writer, server_writer):
            try:
                w.close()
            except OSError:
                pass

    server = await asyncio.start_server(serve, "127.0.0.1", args.listen, backlog=64)
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    print("ready", flush=True)
    async with server:
        await stop


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
