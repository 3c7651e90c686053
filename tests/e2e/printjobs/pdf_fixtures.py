"""PDF files written byte by byte for the checks: pages of text in a standard
font, optionally encrypted with the standard security handler (RC4, 40 bits),
so that no PDF library is needed to make them."""
import hashlib
import struct
import zlib

PASSWORD_PADDING = bytes.fromhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A")


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def padded(password):
    return (password.encode() + PASSWORD_PADDING)[:32]


def text_page_content(text, vector_lines=0):
    """A line of text at the top and, when asked, a fan of stroked lines."""
    parts = [f"BT /F1 28 Tf 72 720 Td ({text}) Tj ET"]
    for n in range(vector_lines):
        parts.append(f"{0.2 + n % 5 * 0.15:.2f} {0.1 * (n % 7):.2f} 0.5 RG 0.{n % 9 + 1} w "
                     f"{72 + n * 3} 100 m {520 - n * 2} {600 - n * 4} l S")
    return "\n".join(parts).encode()


def make_pdf(page_texts, user_password=None, sizes=None, vector_lines=0, compress=False):
    """One page per text, each sizes[i] points (default A4), Helvetica."""
    sizes = sizes or [(595, 842)] * len(page_texts)
    file_id = hashlib.md5("".join(page_texts).encode()).digest()
    permissions = -4
    encrypt = None
    if user_password is not None:
        owner_key = hashlib.md5(padded("owner-secret")).digest()[:5]
        owner_entry = rc4(owner_key, padded(user_password))
        key = hashlib.md5(padded(user_password) + owner_entry + struct.pack("<i", permissions) + file_id).digest()[:5]
        encrypt = (key, owner_entry, rc4(key, PASSWORD_PADDING))

    objects = {}  # number -> bytes of the object's body
    count = len(page_texts)
    page_numbers = [4 + 2 * i for i in range(count)]
    objects[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    kids = " ".join(f"{n} 0 R" for n in page_numbers)
    objects[2] = f"<< /Type /Pages /Kids [{kids}] /Count {count} >>".encode()
    objects[3] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    for i, text in enumerate(page_texts):
        page, content = page_numbers[i], page_numbers[i] + 1
        width, height = sizes[i]
        objects[page] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {width} {height}] "
                         f"/Resources << /Font << /F1 3 0 R >> >> /Contents {content} 0 R >>").encode()
        data = text_page_content(text, vector_lines)
        filters = ""
        if compress:
            data = zlib.compress(data, 9)
            filters = " /Filter /FlateDecode"
        if encrypt:
            object_key = hashlib.md5(encrypt[0] + struct.pack("<I", content)[:3] + b"\0\0").digest()[:10]
            data = rc4(object_key, data)
        objects[content] = f"<< /Length {len(data)}{filters} >>\nstream\n".encode() + data + b"\nendstream"
    trailer_extra = ""
    if encrypt:
        number = max(objects) + 1
        objects[number] = (f"<< /Filter /Standard /V 1 /R 2 /O <{encrypt[1].hex()}> /U <{encrypt[2].hex()}> "
                           f"/P {permissions} >>").encode()
        trailer_extra = f" /Encrypt {number} 0 R"

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += f"{number} 0 obj\n".encode() + objects[number] + b"\nendobj\n"
    xref = len(out)
    size = max(objects) + 1
    out += f"xref\n0 {size}\n0000000000 65535 f \n".encode()
    for number in range(1, size):
        out += f"{offsets[number]:010d} 00000 n \n".encode()
    out += (f"trailer\n<< /Size {size} /Root 1 0 R{trailer_extra} /ID [<{file_id.hex()}> <{file_id.hex()}>] >>\n"
            f"startxref\n{xref}\n%%EOF\n").encode()
    return bytes(out)
