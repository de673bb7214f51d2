"""Plant exports opened as text: the encoding given, or else recognised by the file's
byte-order mark (UTF-8, UTF-16) and UTF-8 without one. A file that is not text in its
encoding (bytes that do not decode, or a NUL byte, as binary files and UTF-16 without a
byte-order mark hold) is refused in one line naming the byte offset."""
import codecs

_CHUNK = 1 << 20
_WIDE = ("utf-16", "utf-16-le", "utf-16-be", "utf-32", "utf-32-le", "utf-32-be")


class NotText(ValueError):
    pass


def encoding_of(path, given=None):
    """The codec name a file is read with."""
    if given is not None:
        try:
            name = codecs.lookup(given).name
        except LookupError:
            raise NotText("unknown encoding %r (Python's codec names: utf-8, utf-16, "
                          "cp1252, latin-1, ...)" % given) from None
        return "utf-8-sig" if name == "utf-8" else name
    with open(path, "rb") as f:
        head = f.read(4)
    if head.startswith(codecs.BOM_UTF8):
        return "utf-8-sig"
    if head[:2] in (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE):
        return "utf-16"
    return "utf-8"


def check_bytes(path, encoding):
    """NotText when the file does not decode in ``encoding`` or holds a NUL byte (in
    an encoding that writes none), naming the first such byte's offset."""
    decoder = codecs.getincrementaldecoder(encoding)()
    nul_free = codecs.lookup(encoding).name not in _WIDE
    done = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(_CHUNK)
            if nul_free and b"\0" in chunk:
                raise NotText("not text: a NUL byte at byte offset %d (a binary file, or "
                              "UTF-16 without its byte-order mark: --encoding utf-16-le "
                              "reads that)" % (done + chunk.index(b"\0")))
            pending = len(decoder.getstate()[0])
            try:
                decoder.decode(chunk, final=not chunk)
            except UnicodeDecodeError as error:
                raise NotText("not %s text: byte offset %d (%s); --encoding names the "
                              "file's encoding" % (_label(encoding), done - pending +
                                                   error.start, error.reason)) from None
            if not chunk:
                return
            done += len(chunk)


def _label(encoding):
    return "UTF-8" if encoding in ("utf-8", "utf-8-sig") else encoding
