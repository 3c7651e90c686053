"""What a page learns from a scanned image's headers alone: format, size,
bits a pixel, resolution and (TIFF) page count, for JPEG, PNG and TIFF."""
import struct


def _jpeg(data):
    info = {"format": "JPEG", "pages": 1}
    at = 2
    while at + 4 <= len(data):
        marker = data[at + 1]
        if marker == 0x01 or 0xD0 <= marker <= 0xD8:
            at += 2
            continue
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker == 0xE0 and data[at + 4:at + 9] == b"JFIF\0" and data[at + 11] == 1:
            info["xdpi"], info["ydpi"] = struct.unpack(">HH", data[at + 12:at + 16])
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            info.update(width=width, height=height, bits=8 * data[at + 9])
            return info
        at += 2 + length
    return info


def _png(data):
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    info = {"format": "PNG", "pages": 1, "width": width, "height": height,
            "bits": depth * 3 if colour == 2 else depth}
    phys = data.find(b"pHYs")
    if phys > 0 and data[phys + 12] == 1:
        x, y = struct.unpack(">II", data[phys + 4:phys + 12])
        info["xdpi"], info["ydpi"] = x * 0.0254, y * 0.0254
    return info


def _tiff(data):
    order = "<" if data[:2] == b"II" else ">"

    def read(fmt, at):
        return struct.unpack(order + fmt, data[at:at + struct.calcsize(fmt)])[0]

    def value(entry):
        kind, count = read("H", entry + 2), read("I", entry + 4)
        if kind == 3:
            return read("H", entry + 8 if count <= 2 else read("I", entry + 8))
        if kind == 4:
            return read("I", entry + 8)
        if kind == 5:
            at = read("I", entry + 8)
            return read("I", at) / read("I", at + 4)
        return None

    first = read("I", 4)
    tags = {}
    for i in range(read("H", first)):
        entry = first + 2 + 12 * i
        tags[read("H", entry)] = value(entry)
    pages, ifd = 0, first
    while ifd and pages < 10000:
        pages += 1
        ifd = read("I", ifd + 2 + 12 * read("H", ifd))
    return {"format": "TIFF", "pages": pages, "width": tags.get(256), "height": tags.get(257),
            "bits": tags.get(258, 1) * tags.get(277, 1), "xdpi": tags.get(282), "ydpi": tags.get(283)}


def describe(data):
    if data[:3] == b"\xff\xd8\xff":
        return _jpeg(data)
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return _png(data)
    if data[:4] in (b"II*\0", b"MM\0*"):
        return _tiff(data)
    return {"format": None}
