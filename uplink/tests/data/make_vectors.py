#!/usr/bin/python3
"""Writes the golden vectors of the central server's messages, from the wire
contract alone (standard library only). Each .hex file holds one message:
one line per field, the bytes in hex, then "# " and what the field is. Run it
in this folder; its output is committed beside it."""

import struct
import zlib


def filler(count):
    # The fixed filler source the tests install: (37 i + 11) mod 256.
    return bytes((37 * i + 11) & 0xFF for i in range(count))


def system_time(year, month, weekday, day, hour, minute, second, ms):
    return struct.pack("<8H", year, month, weekday, day, hour, minute, second, ms)


def text(value, width):
    raw = value.encode("latin-1")
    assert len(raw) < width
    return raw + bytes(width - len(raw))


def i32(value):
    return struct.pack("<i", value)


def u32(value):
    return struct.pack("<I", value)


class Vector:
    def __init__(self, name):
        self.name = name
        self.lines = []
        self.size = 0

    def field(self, data, comment):
        self.lines.append((data.hex(), comment))
        self.size += len(data)

    def write(self):
        with open(self.name, "w") as out:
            out.write("# %s: %d bytes, made by make_vectors.py\n" % (self.name, self.size))
            for data, comment in self.lines:
                out.write("%s # %s\n" % (data if data else "-", comment))


CREATION = system_time(2026, 12, 4, 17, 13, 45, 30, 250)
IDENTITY = bytes((0x40 + i) & 0xFF for i in range(64))


def header(code, computer_name, version=64):
    v = Vector("header_%d.hex" % code)
    v.field(filler(128), "+0 filler")
    identity = bytearray(IDENTITY)
    identity[159 - 128] = 0
    v.field(bytes(identity), "+128 installation identity, byte +159 zero")
    v.field(CREATION, "+192 creation time 2026-12-17 13:45:30.250")
    v.field(bytes(32), "+208 reserved")
    v.field(i32(code), "+240 code %d" % code)
    v.field(text(computer_name, 32), "+244 computer name %r" % computer_name)
    v.field(i32(version), "+276 version number")
    v.field(bytes(92), "+280 reserved")
    v.field(bytes(4), "+372 checksum (written by the seal)")
    assert v.size == 376
    v.write()


def text_message():
    emails = "J\u00fcrgen<juergen@example.invalid>,Ann<ann@example.invalid>"
    sms = "+49170000001,+49170000002"
    message = "Alarm Cam1 Hall\r\n17.12.2026 13:45"
    v = Vector("text_message_35003.hex")
    v.field(filler(128), "+0 filler")
    v.field(system_time(2026, 12, 4, 17, 13, 45, 31, 0), "+128 message file time")
    v.field(i32(len(emails.encode("latin-1"))), "+144 e-mail list length")
    v.field(i32(len(sms)), "+148 SMS list length")
    v.field(i32(len(message)), "+152 text length")
    v.field(emails.encode("latin-1"), "e-mail list %r (ISO-8859-1)" % emails)
    v.field(sms.encode("latin-1"), "SMS list")
    v.field(message.encode("latin-1"), "text")
    total = (156 + len(emails.encode("latin-1")) + len(sms) + len(message) + 4 + 7) // 8 * 8
    v.field(bytes(total - v.size - 4), "padding")
    v.field(bytes(4), "checksum (written by the seal)")
    v.write()


def picture(seed, size):
    return bytes((seed + 13 * i) & 0xFF for i in range(size))


def picture_mail():
    recipients = "Ann<ann@example.invalid>"
    pictures = [
        ("00000001.jpg", "Hall", system_time(2026, 12, 4, 17, 13, 45, 32, 100), picture(1, 37)),
        ("00000002.jpg", "Yard", system_time(2026, 12, 4, 17, 13, 45, 33, 200), picture(2, 1021)),
    ]
    v = Vector("picture_mail_35015.hex")
    v.field(filler(128), "filler")
    for n, (name, camera, when, data) in enumerate(pictures):
        v.field(text(name, 260), "picture %d +0 file name" % n)
        v.field(bytes(256), "picture %d +260 remote path, empty" % n)
        v.field(u32(zlib.crc32(data)), "picture %d +516 CRC-32 of the picture" % n)
        v.field(text(camera, 260), "picture %d +520 camera name" % n)
        v.field(when, "picture %d +780 picture time" % n)
        v.field(i32(len(recipients) if n == 0 else 0), "picture %d +796 recipient list length" % n)
        v.field(i32(0), "picture %d +800 flag" % n)
        v.field(i32(len(data)), "picture %d +804 picture size" % n)
        if n == 0:
            v.field(recipients.encode("latin-1"), "recipient list")
        v.field(data, "picture %d bytes" % n)
    v.field(bytes(12 - (v.size + 4) % 8 - 4), "padding")
    v.field(bytes(4), "checksum (written by the seal)")
    assert v.size % 8 == 0
    v.write()


def index_request():
    v = Vector("index_request_35011.hex")
    v.field(system_time(2026, 11, 0, 1, 0, 0, 0, 0), "+0 start time 2026-11-01")
    v.field(bytes(4), "+16 no meaning")
    v.field(bytes(4), "+20 checksum (written by the seal)")
    v.write()


def picture_request():
    v = Vector("picture_request_35013.hex")
    v.field(u32(4711), "+0 picture index 4711")
    v.field(bytes(4), "+4 checksum (written by the seal)")
    v.write()


def status_block():
    v = Vector("status_block.hex")
    v.field(filler(128), "+0 filler (replaced when stored)")
    v.field(bytes((0xA0 + 3 * i) & 0xFF for i in range(56)), "+128 new key mask")
    v.field(bytes(20), "+184 trailer")
    v.field(bytes(4), "+204 the value's checksum slot")
    v.field(bytes(4), "+208 padding")
    v.field(bytes(4), "+212 checksum (written by the seal)")
    assert v.size == 216
    v.write()


def transfer(size, name):
    data = picture(7, size)
    blocks = (size + 1019) // 1020
    if size == 0:
        end = 272
    else:
        last = size - 1020 * (blocks - 1)
        end = 272 + 1024 * (blocks - 1) + (last + 4 + 7) // 8 * 8
    v = Vector("transfer_%d.hex" % size)
    v.field(i32(size), "descriptor +0 file size")
    v.field(text(name, 260), "descriptor +4 file name %r" % name)
    v.field(i32(end), "descriptor +264 end offset")
    v.field(bytes(4), "descriptor +268 checksum (written by the seal)")
    for n in range(blocks):
        part = data[1020 * n:1020 * (n + 1)]
        length = 1024 if n < blocks - 1 else (len(part) + 4 + 7) // 8 * 8
        v.field(part + bytes(length - len(part) - 4) + bytes(4),
                "block %d: %d file bytes, padding, checksum slot" % (n, len(part)))
    assert v.size == end
    v.write()


def rolling_id(data, start=(0, 0, 0)):
    total, count, rolling = start
    for b in data:
        total = (total + b) & 0xFFFFFFFF
        rolling = (((rolling << 5) | (rolling >> 27)) & 0xFFFFFFFF) ^ b
    return total, (count + len(data)) & 0xFFFFFFFF, rolling


def request_ids():
    v = Vector("request_ids.hex")
    bodies = [b"", bytes(range(256)), bytes([0xFF]) * 1000, b"KOVRA"]
    for body in bodies:
        ident = rolling_id(body)
        v.field(body, "body")
        v.field(struct.pack("<3I", *ident), "its id: sum, count, rolling")
    body = bytes(range(40))
    request = rolling_id(body)
    tail = b"reply tail \x00\xff"
    reply = struct.pack("<3I", *rolling_id(tail, request)) + tail
    v.field(body, "request body")
    v.field(reply, "reply: the id continued over its bytes 12 to the end, then those bytes")
    v.write()


header(35005, "watchtower")
header(35001, "")
text_message()
picture_mail()
index_request()
picture_request()
status_block()
for size in (0, 1, 1019, 1020, 1021, 2040, 5000):
    transfer(size, "PicDB.idm")
request_ids()
