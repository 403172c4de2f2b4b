// orvelapi for C#: one file to copy into a project (P/Invoke; .NET Framework
// 4, .NET 5 and later, Mono).
//
//   var reply = Orvelapi.Bridge.Query("12", "ConsultarSAT", "300001");
//   Console.WriteLine(reply[0]);                // 300001|08000|SAT em operacao||
//
// The bridge is found as "orvelapi": orvelapi.dll beside the program on
// Windows; liborvelapi.so beside the assembly or on LD_LIBRARY_PATH on Linux.
//
// Text. The vendor DLLs read and write single bytes (Windows-1252 / Latin-1).
// A string field is sent as Latin-1: each character U+0000 to U+00FF becomes
// the byte of that value; any other character (the euro sign, say) throws
// RequestFieldException before anything is sent. A byte[] field is sent
// unchanged (for Windows-1252's euro sign, 0x80). Reply items are decoded
// from Latin-1, which maps each byte to one character and loses nothing;
// Reply.RawItems holds the bytes.
//
// Errors are exceptions derived from OrvelapiException:
//   RequestFieldException    a field holds a delimiter, the end marker or a
//                            character Latin-1 lacks; nothing was sent
//   CallFailedException      the bridge answered -8888; ReasonCode and
//                            ReasonText hold its "996" answer (null when the
//                            bridge is too old to give one)
//   CutReplyException        the reply filled the buffer and the request was
//                            sent with Call, not Query; .Reply holds it
//   ReplyNotBase64Exception  the reply is not base64; .Raw holds it
//   UnknownLibraryException  no library answers to the code
//
// Threads. Bridge keeps no state between calls; each call has its own
// buffers, so any number of threads may call it. The "996" answer is about
// the calling thread's last call, so a failure reads it at once on that
// thread. The bridge does not serialise calls to one device: send one
// device's requests from one thread, or behind one lock.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Runtime.InteropServices;
using System.Text;

namespace Orvelapi
{
    public class OrvelapiException : Exception
    {
        public OrvelapiException(string message) : base(message) { }
    }

    public sealed class RequestFieldException : OrvelapiException
    {
        public RequestFieldException(string message) : base(message) { }
    }

    public sealed class UnknownLibraryException : OrvelapiException
    {
        public UnknownLibraryException(string message) : base(message) { }
    }

    public sealed class CallFailedException : OrvelapiException
    {
        public CallFailedException(string message, int? reasonCode, string reasonText) : base(message)
        {
            ReasonCode = reasonCode;
            ReasonText = reasonText;
        }

        public int? ReasonCode { get; private set; }
        public string ReasonText { get; private set; }
    }

    public sealed class CutReplyException : OrvelapiException
    {
        public CutReplyException(string message, Reply reply) : base(message) { Reply = reply; }
        public Reply Reply { get; private set; }
    }

    public sealed class ReplyNotBase64Exception : OrvelapiException
    {
        public ReplyNotBase64Exception(string message, string raw, int status) : base(message)
        {
            Raw = raw;
            Status = status;
        }

        public string Raw { get; private set; }
        public int Status { get; private set; }
    }

    // One reply: the status, the items, whether it carried the end marker
    // (Marked) and whether it filled the buffer and may be cut (Cut).
    public sealed class Reply
    {
        internal Reply(int status, IList<byte[]> rawItems, bool marked, bool cut, string raw)
        {
            Status = status;
            RawItems = rawItems;
            var items = new List<string>();
            foreach (byte[] item in rawItems)
            {
                items.Add(Bridge.FromLatin1(item));
            }
            Items = items.AsReadOnly();
            Marked = marked;
            Cut = cut;
            Raw = raw;
        }

        public int Status { get; private set; }
        public IList<string> Items { get; private set; }
        public IList<byte[]> RawItems { get; private set; }
        public bool Marked { get; private set; }
        public bool Cut { get; private set; }
        public string Raw { get; private set; }
        public string this[int index] { get { return Items[index]; } }
        public int Count { get { return Items.Count; } }
    }

    public static class Bridge
    {
        public const int StatusDone = 1;
        public const int StatusFailed = -8888;
        public const int DefaultRoom = 65536;
        public const int MaximumRoom = 64 * 1024 * 1024;
        public static readonly byte[] Delimiter = Encoding.ASCII.GetBytes("<@#DELIMIT#@>");
        public static readonly byte[] EndMarker = Encoding.ASCII.GetBytes("<@#FIMSTR#@>");

        [DllImport("orvelapi", EntryPoint = "ExecInClientDLL", CallingConvention = CallingConvention.Cdecl)]
        private static extern int ExecInClientDLL(int nFunc, byte[] parameters, byte[] outBuf, int outLen);

        // Sends a request whose reply may be cut: throws CutReplyException
        // rather than sending it twice.
        public static Reply Call(string libraryCode, string function, params object[] fields)
        {
            return Run(false, DefaultRoom, libraryCode, function, fields);
        }

        // Call with room bytes for the reply's base64 text.
        public static Reply Call(int room, string libraryCode, string function, params object[] fields)
        {
            return Run(false, room, libraryCode, function, fields);
        }

        // Sends a request that does no harm twice (a query): a reply that
        // fills the buffer is asked for again with twice the room.
        public static Reply Query(string libraryCode, string function, params object[] fields)
        {
            return Run(true, DefaultRoom, libraryCode, function, fields);
        }

        // Query, starting with room bytes for the reply's base64 text.
        public static Reply Query(int room, string libraryCode, string function, params object[] fields)
        {
            return Run(true, room, libraryCode, function, fields);
        }

        // The bridge's "996" answer about this thread's last call: true with
        // the code (0 when it did what it was asked) and the text, or false
        // when the bridge gives no such answer.
        public static bool LastReason(out int code, out string text)
        {
            code = 0;
            text = null;
            var request = Encoding.ASCII.GetBytes(Convert.ToBase64String(Concat(Encoding.ASCII.GetBytes("996"), EndMarker)) + "\0");
            Reply reply = Send(request, 4096);
            if (reply.Status != StatusDone || !reply.Marked || reply.Count != 2)
            {
                return false;
            }
            text = reply[1];
            return int.TryParse(reply[0], NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out code);
        }

        // The bytes a field is sent as: byte[] unchanged, string as Latin-1,
        // any other value as its invariant-culture text.
        public static byte[] EncodeField(object value, int position)
        {
            byte[] data = value as byte[];
            if (data == null)
            {
                string text = value as string ?? Convert.ToString(value, CultureInfo.InvariantCulture) ?? "";
                data = new byte[text.Length];
                for (int i = 0; i < text.Length; i++)
                {
                    if (text[i] > '\u00ff')
                    {
                        int codePoint = char.IsSurrogate(text[i]) && i + 1 < text.Length ? char.ConvertToUtf32(text, i) : text[i];
                        throw new RequestFieldException(string.Format(CultureInfo.InvariantCulture,
                            "field {0} holds U+{1:X4} at position {2}, which Latin-1 lacks; send the field as byte[] in the encoding the device expects",
                            position, codePoint, i));
                    }
                    data[i] = (byte)text[i];
                }
            }
            if (IndexOf(data, Delimiter, 0) >= 0 || IndexOf(data, EndMarker, 0) >= 0 || Array.IndexOf(data, (byte)0) >= 0)
            {
                throw new RequestFieldException(string.Format(CultureInfo.InvariantCulture,
                    "field {0} holds the delimiter, the end marker or a zero byte, which no field may hold", position));
            }
            return data;
        }

        // The base64 request for a library code, a function name and fields.
        public static string BuildRequest(string libraryCode, string function, params object[] fields)
        {
            var request = new List<byte>();
            request.AddRange(EncodeField(libraryCode, 1));
            request.AddRange(Delimiter);
            request.AddRange(EncodeField(function, 2));
            for (int i = 0; i < fields.Length; i++)
            {
                request.AddRange(Delimiter);
                request.AddRange(EncodeField(fields[i], i + 3));
            }
            request.AddRange(EndMarker);
            return Convert.ToBase64String(request.ToArray());
        }

        // Splits a base64 reply into items. filled says that it filled the
        // whole buffer (no zero byte behind it), so it may be cut.
        public static Reply SplitReply(string text, int status, bool filled)
        {
            string quanta = filled ? text.Substring(0, text.Length - text.Length % 4) : text;
            byte[] decoded = DecodeStrictly(quanta);
            if (decoded == null)
            {
                string shown = text.Length > 60 ? text.Substring(0, 60) + "..." : text;
                throw new ReplyNotBase64Exception("the reply is not base64: \"" + shown + "\"", text, status);
            }
            bool marked = EndsWith(decoded, EndMarker);
            int bodyLength = marked ? decoded.Length - EndMarker.Length : decoded.Length;
            var items = new List<byte[]>();
            int start = 0;
            while (true)
            {
                int at = IndexOf(decoded, Delimiter, start);
                int end = at < 0 || at >= bodyLength ? bodyLength : at;
                var item = new byte[end - start];
                Array.Copy(decoded, start, item, 0, item.Length);
                items.Add(item);
                if (end == bodyLength)
                {
                    break;
                }
                start = end + Delimiter.Length;
            }
            return new Reply(status, items, marked, filled && !marked, text);
        }

        internal static string FromLatin1(byte[] bytes)
        {
            var text = new StringBuilder(bytes.Length);
            foreach (byte b in bytes)
            {
                text.Append((char)b);
            }
            return text.ToString();
        }

        private static Reply Run(bool repeatable, int room, string libraryCode, string function, object[] fields)
        {
            byte[] request = Encoding.ASCII.GetBytes(BuildRequest(libraryCode, function, fields) + "\0");
            room = Math.Max(room, 4);
            while (true)
            {
                Reply reply = Send(request, room);
                if (reply.Status == StatusFailed)
                {
                    int code;
                    string text;
                    bool known = LastReason(out code, out text);
                    string because = known ? string.Format(CultureInfo.InvariantCulture, ": {0} (reason {1})", text, code) : "";
                    throw new CallFailedException(function + " of library " + libraryCode + " failed" + because,
                                                  known ? (int?)code : null, text);
                }
                if (reply.Cut && reply.Count == 1 && Array.TrueForAll(reply.RawItems[0], b => b == 0))
                {
                    throw new UnknownLibraryException("no library answers to the code \"" + libraryCode + "\"");
                }
                if (!reply.Cut)
                {
                    return reply;
                }
                if (!repeatable || room >= MaximumRoom)
                {
                    throw new CutReplyException(string.Format(CultureInfo.InvariantCulture,
                        "the reply of {0} filled its {1} bytes and may be cut{2}", function, room,
                        repeatable ? "" : "; it was not sent again, as it was sent with Call, not Query"), reply);
                }
                room = Math.Min(room * 2, MaximumRoom);
            }
        }

        private static Reply Send(byte[] request, int room)
        {
            var output = new byte[room];
            int status = ExecInClientDLL(0, request, output, room);
            int length = Array.IndexOf(output, (byte)0);
            bool filled = length < 0;
            return SplitReply(Encoding.ASCII.GetString(output, 0, filled ? room : length), status, filled);
        }

        // Standard base64 only: no blanks, no other alphabet, whole quanta.
        private static byte[] DecodeStrictly(string text)
        {
            if (text.Length % 4 != 0)
            {
                return null;
            }
            for (int i = 0; i < text.Length; i++)
            {
                char c = text[i];
                bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
                bool padding = c == '=' && i >= text.Length - 2;
                if (!letterOrDigit && c != '+' && c != '/' && !padding)
                {
                    return null;
                }
            }
            try
            {
                return Convert.FromBase64String(text);
            }
            catch (FormatException)
            {
                return null;
            }
        }

        private static int IndexOf(byte[] data, byte[] pattern, int start)
        {
            for (int i = start; i + pattern.Length <= data.Length; i++)
            {
                int j = 0;
                while (j < pattern.Length && data[i + j] == pattern[j])
                {
                    j++;
                }
                if (j == pattern.Length)
                {
                    return i;
                }
            }
            return -1;
        }

        private static bool EndsWith(byte[] data, byte[] suffix)
        {
            return data.Length >= suffix.Length && IndexOf(data, suffix, data.Length - suffix.Length) >= 0;
        }

        private static byte[] Concat(byte[] first, byte[] second)
        {
            var result = new byte[first.Length + second.Length];
            first.CopyTo(result, 0);
            second.CopyTo(result, first.Length);
            return result;
        }
    }
}
