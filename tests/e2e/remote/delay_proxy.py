#!/usr/bin/env python3
"""A TCP forwarder that holds every chunk for a fixed delay in each
direction, so a loopback link behaves like one with a long round trip
(bandwidth is not limited). Usage: delay_proxy.py LISTEN_PORT HOST PORT MS"""
import asyncio
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def release():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(release())
    while True:
        data = await reader.read(262144)
        await queue.put((loop.time() + delay, data or None))
        if not data:
            break
    await task


async def main():
    listen, host, port, ms = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

    async def handle(cr, cw):
        sr, sw = await asyncio.open_connection(host, port)
        await asyncio.gather(pipe(cr, sw, ms / 1000), pipe(sr, cw, ms / 1000), return_exceptions=True)

    server = await asyncio.start_server(handle, "127.0.0.1", listen)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
