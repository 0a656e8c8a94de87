"""A small WebSocket client over asyncio streams, for the hand-run benches."""
import asyncio
import base64
import os
import socket
import struct


class Ws:
    def __init__(self, reader, writer):
        self.r, self.w = reader, writer

    @staticmethod
    async def connect(port, source=None, request_after=0):
        """`source`: the loopback address to connect from (127.0.0.x);
        `request_after`: seconds from the TCP connect to the upgrade request.
        The socket is closed when there is no upgrade."""
        local = (source, 0) if source else None
        reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=local)
        try:
            if request_after:
                await asyncio.sleep(request_after)
            key = base64.b64encode(os.urandom(16)).decode()
            writer.write(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
            head = await reader.readuntil(b"\r\n\r\n")
            if b" 101 " not in head.split(b"\r\n")[0]:
                raise RuntimeError("no upgrade: %r" % head[:40])
        except BaseException:
            writer.close()
            raise
        return Ws(reader, writer)

    @staticmethod
    def frame(payload, opcode=1, fin=True):
        data = payload.encode() if isinstance(payload, str) else payload
        mask = os.urandom(4)
        n = len(data)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data)) if n < 4096 else _mask_fast(data, mask)
        return head + mask + masked

    async def send(self, payload):
        self.w.write(Ws.frame(payload))
        await self.w.drain()

    async def send_fragmented(self, payload, frame_bytes):
        """One text message in frames of at most `frame_bytes` each."""
        data = payload.encode() if isinstance(payload, str) else payload
        for at in range(0, len(data), frame_bytes):
            last = at + frame_bytes >= len(data)
            self.w.write(Ws.frame(data[at:at + frame_bytes], opcode=1 if at == 0 else 0, fin=last))
            await self.w.drain()

    async def recv(self):
        """The next text message; pings are answered, other frames skipped."""
        while True:
            b0, b1 = await self.r.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", await self.r.readexactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", await self.r.readexactly(8))[0]
            data = await self.r.readexactly(n)
            op = b0 & 0x0F
            if op == 8:
                raise ConnectionError("closed: %r" % data)
            if op == 9:
                self.w.write(Ws.frame(data, opcode=10))
                continue
            if op == 1:
                return data.decode("utf-8", "replace")

    def close(self):
        self.w.close()

    def reset(self):
        """Ends the TCP connection abruptly (RST, no close frame)."""
        sock = self.w.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.w.close()


def _mask_fast(data, mask):
    m = int.from_bytes(mask * ((len(data) + 3) // 4), "big") >> (8 * ((4 - len(data) % 4) % 4))
    return (int.from_bytes(data, "big") ^ m).to_bytes(len(data), "big")
