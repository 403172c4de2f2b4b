"""orvelapi for Python: one file to copy into a project (Python 3.8+, ctypes).

    import orvelapi
    bridge = orvelapi.Orvelapi("./liborvelapi.so")          # or "orvelapi.dll"
    reply = bridge.call(12, "ConsultarSAT", 300001, repeatable=True)
    print(reply.items)                                      # ['300001|08000|SAT em operacao||']

Text. The vendor DLLs read and write single bytes (Windows-1252 / Latin-1).
A field given as str is sent as Latin-1: each character U+0000 to U+00FF
becomes the byte of the same value, and any other character (a euro sign,
say) is refused with RequestFieldError before anything is sent. A field
given as bytes is sent unchanged (use it for Windows-1252's euro sign, 0x80).
A reply's items come back as str decoded from Latin-1, which maps every byte
to one character and loses nothing; Reply.raw_items holds the bytes.

Errors are exceptions, all OrvelapiError:
  RequestFieldError   a field holds a delimiter or the end marker, or a
                      character that Latin-1 lacks; nothing was sent
  CallFailedError     the bridge answered -8888; .reason_code and
                      .reason_text hold its "996" answer (None when the
                      bridge is too old to answer it)
  CutReplyError       the reply did not fit and the request was not marked
                      repeatable; .reply holds what arrived
  ReplyNotBase64Error the reply is not base64; .raw holds it as it came
  UnknownLibraryError no library answers to the code

Threads. An Orvelapi object may be shared by any number of threads: it keeps
nothing between calls but the loaded library, and each call has its buffer.
The "996" answer is about the calling thread's last call, so call() reads it
at once, on the thread that failed. The bridge does not serialise calls to
one device: send one device's requests from one thread, or behind one lock.
"""
import base64
import binascii
import ctypes
import sys

DELIMITER = b"<@#DELIMIT#@>"
END_MARKER = b"<@#FIMSTR#@>"
STATUS_DONE = 1
STATUS_FAILED = -8888
REASON_QUERY = 996
ENCODING = "latin-1"
DEFAULT_ROOM = 65536
MAXIMUM_ROOM = 64 * 1024 * 1024


class OrvelapiError(Exception):
    """Any error of this module."""


class RequestFieldError(OrvelapiError, ValueError):
    """A field that cannot be sent; nothing was sent."""


class ReplyNotBase64Error(OrvelapiError):
    """The reply is not base64. `raw` holds it as it came."""

    def __init__(self, message, raw, status):
        super().__init__(message)
        self.raw = raw
        self.status = status


class CutReplyError(OrvelapiError):
    """The reply filled the buffer. `reply` holds what arrived."""

    def __init__(self, message, reply):
        super().__init__(message)
        self.reply = reply


class UnknownLibraryError(OrvelapiError):
    """No library answers to the code."""


class CallFailedError(OrvelapiError):
    """The bridge answered -8888. `reason_code` and `reason_text` are its
    "996" answer, or None when it gave none."""

    def __init__(self, message, reason_code, reason_text):
        super().__init__(message)
        self.reason_code = reason_code
        self.reason_text = reason_text


class Reply:
    """One reply: the status, its items as str and as bytes, whether it
    carried the end marker (`marked`) and whether it filled the buffer and
    may be cut (`cut`). Indexing reads the items: reply[0]."""

    def __init__(self, status, raw_items, marked, cut, raw):
        self.status = status
        self.raw_items = raw_items
        self.items = [item.decode(ENCODING) for item in raw_items]
        self.marked = marked
        self.cut = cut
        self.raw = raw

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)

    def __repr__(self):
        return f"Reply(status={self.status}, items={self.items!r}, marked={self.marked}, cut={self.cut})"


def encode_field(value, position=None):
    """The bytes a field is sent as: bytes unchanged, str as Latin-1, any
    other value as its str(). Refuses a delimiter, the end marker, a zero
    byte and a character beyond Latin-1."""
    where = f"field {position}" if position is not None else "a field"
    if isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        text = str(value)
        try:
            data = text.encode(ENCODING)
        except UnicodeEncodeError as error:
            character = text[error.start]
            raise RequestFieldError(
                f"{where} holds {character!r} (U+{ord(character):04X}) at position {error.start}, "
                "which Latin-1 lacks; send the field as bytes in the encoding the device expects"
            ) from None
    for forbidden, name in ((DELIMITER, "the delimiter"), (END_MARKER, "the end marker"), (b"\0", "a zero byte")):
        if forbidden in data:
            raise RequestFieldError(f"{where} holds {name} {forbidden!r}, which no field may hold")
    return data


def build_request(code, function, *fields):
    """The base64 request for a library code, a function name and its fields."""
    encoded = [encode_field(value, position) for position, value in enumerate((code, function) + fields, 1)]
    return base64.b64encode(DELIMITER.join(encoded) + END_MARKER)


def split_reply(text, status=STATUS_DONE, filled=False):
    """Splits a base64 reply into a Reply. `filled` says that the text filled
    the whole buffer (no zero byte behind it), so it may be cut."""
    raw = bytes(text)
    whole_quanta = raw[: len(raw) - len(raw) % 4] if filled else raw
    try:
        decoded = base64.b64decode(whole_quanta, validate=True)
    except (binascii.Error, ValueError):
        raise ReplyNotBase64Error(f"the reply is not base64: {raw[:60]!r}", raw, status) from None
    marked = decoded.endswith(END_MARKER)
    body = decoded[: -len(END_MARKER)] if marked else decoded
    return Reply(status, body.split(DELIMITER), marked, filled and not marked, raw)


def _default_path():
    # By name: Windows looks beside the program first; Linux along the
    # loader's search path (LD_LIBRARY_PATH).
    return "orvelapi.dll" if sys.platform == "win32" else "liborvelapi.so"


class Orvelapi:
    """The bridge, loaded from `path` (orvelapi.dll or liborvelapi.so)."""

    def __init__(self, path=None, room=DEFAULT_ROOM, maximum_room=MAXIMUM_ROOM):
        self._library = ctypes.CDLL(path or _default_path())
        self._exec = self._library.ExecInClientDLL
        self._exec.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        self._exec.restype = ctypes.c_int
        self.room = room
        self.maximum_room = maximum_room

    def send(self, request, room):
        """One call of the bridge with a base64 request and `room` bytes for
        the reply; returns the Reply, cut or not, whatever the status."""
        out = ctypes.create_string_buffer(room)
        status = self._exec(0, request, out, room)
        text = out.raw.split(b"\0", 1)[0]
        return split_reply(text, status, filled=len(text) == room)

    def call(self, code, function, *fields, repeatable=False, room=None):
        """Sends one request and returns its Reply.

        A reply that fills the buffer is sent again with twice the room when
        `repeatable` is true (a query: sending it twice does no harm), up to
        `maximum_room`; otherwise CutReplyError carries what arrived."""
        request = build_request(code, function, *fields)
        room = room or self.room
        while True:
            reply = self.send(request, room)
            if reply.status == STATUS_FAILED:
                reason_code, reason_text = self.last_reason()
                because = f": {reason_text} (reason {reason_code})" if reason_code is not None else ""
                raise CallFailedError(f"{function} of library {code} failed{because}", reason_code, reason_text)
            if reply.cut and len(reply.raw_items) == 1 and not any(reply.raw_items[0]):
                raise UnknownLibraryError(f"no library answers to the code {code!r}")
            if not reply.cut:
                return reply
            if not repeatable or room >= self.maximum_room:
                raise CutReplyError(
                    f"the reply of {function} filled its {room} bytes and may be cut"
                    + ("" if repeatable else "; it was not sent again, as it is not marked repeatable"),
                    reply,
                )
            room = min(room * 2, self.maximum_room)

    def last_reason(self):
        """The bridge's "996" answer about this thread's last call: (code,
        text), code 0 when it did what it was asked; (None, None) when the
        bridge gives no such answer."""
        reply = self.send(base64.b64encode(str(REASON_QUERY).encode() + END_MARKER), 4096)
        if reply.status != STATUS_DONE or not reply.marked or len(reply.items) != 2:
            return None, None
        try:
            return int(reply.items[0]), reply.items[1]
        except ValueError:
            return None, None
