{ orvelapi for Delphi and Free Pascal: one unit to copy into a project
  (Delphi 2009 and later, 64-bit; Free Pascal 3.2 in Delphi mode).

    Bridge := TOrvelapi.Create('orvelapi.dll');       // liborvelapi.so on Linux
    Reply := Bridge.Query('12', 'ConsultarSAT', ['300001']);
    Writeln(Reply.Items[0]);                          // 300001|08000|SAT em operacao||

  Text. The vendor DLLs read and write single bytes (Windows-1252 /
  Latin-1). Fields are UnicodeString and go as Latin-1: each character
  U+0000 to U+00FF becomes the byte of that value; any other character (the
  euro sign, say) raises ERequestField before anything is sent. CallBytes
  sends RawByteString fields unchanged (for Windows-1252's euro sign, #$80).
  Reply items are decoded from Latin-1, which maps each byte to one
  character and loses nothing; TOrvelapiReply.RawItems holds the bytes.

  Errors are exceptions derived from EOrvelapi:
    ERequestField     a field holds a delimiter, the end marker or a
                      character Latin-1 lacks; nothing was sent
    ECallFailed       the bridge answered -8888; HasReason, ReasonCode and
                      ReasonText hold its "996" answer
    ECutReply         the reply filled the buffer and the request went with
                      Call, not Query; Reply holds what arrived
    EReplyNotBase64   the reply is not base64; Raw holds it as it came
    EUnknownLibrary   no library answers to the code

  Threads. A TOrvelapi keeps nothing between calls but the loaded library;
  each call has its own buffers, so any number of threads may share one.
  The "996" answer is about the calling thread's last call, so a failure
  reads it at once on that thread. The bridge does not serialise calls to
  one device: send one device's requests from one thread, or behind one
  lock. }
unit Orvelapi;

{$IFDEF FPC}{$MODE DELPHI}{$H+}{$ENDIF}

interface

uses
{$IFDEF FPC}
  dynlibs,
{$ELSE}
  Windows,
{$ENDIF}
  SysUtils;

const
  OrvelapiDelimiter: RawByteString = '<@#DELIMIT#@>';
  OrvelapiEndMarker: RawByteString = '<@#FIMSTR#@>';
  OrvelapiStatusDone = 1;
  OrvelapiStatusFailed = -8888;
  OrvelapiDefaultRoom = 65536;
  OrvelapiMaximumRoom = 64 * 1024 * 1024;

type
  TOrvelapiTexts = array of UnicodeString;
  TOrvelapiBytes = array of RawByteString;

  { One reply: the status, the items, whether it carried the end marker
    (Marked) and whether it filled the buffer and may be cut (Cut). }
  TOrvelapiReply = record
    Status: Integer;
    Items: TOrvelapiTexts;
    RawItems: TOrvelapiBytes;
    Marked: Boolean;
    Cut: Boolean;
    Raw: RawByteString;
  end;

  EOrvelapi = class(Exception);
  ERequestField = class(EOrvelapi);
  EUnknownLibrary = class(EOrvelapi);

  ECallFailed = class(EOrvelapi)
  public
    HasReason: Boolean;
    ReasonCode: Integer;
    ReasonText: UnicodeString;
  end;

  ECutReply = class(EOrvelapi)
  public
    Reply: TOrvelapiReply;
  end;

  EReplyNotBase64 = class(EOrvelapi)
  public
    Raw: RawByteString;
    Status: Integer;
  end;

{$IFDEF FPC}
  TOrvelapiLibrary = TLibHandle;
{$ELSE}
  TOrvelapiLibrary = HMODULE;
{$ENDIF}

  TExecInClientDLL = function(nFunc: Integer; params: PAnsiChar; outBuf: PAnsiChar; outLen: Integer): Integer; cdecl;

  TOrvelapi = class
  private
    FLibrary: TOrvelapiLibrary;
    FExec: TExecInClientDLL;
    function Run(Repeatable: Boolean; Room: Integer; const Fields: TOrvelapiBytes): TOrvelapiReply;
  public
    constructor Create(const Path: string);
    destructor Destroy; override;
    { A request whose reply may be cut: raises ECutReply rather than
      sending it twice. }
    function Call(const LibraryCode, FunctionName: UnicodeString; const Fields: array of UnicodeString;
      Room: Integer = OrvelapiDefaultRoom): TOrvelapiReply;
    { A request that does no harm twice (a query): a reply that fills the
      buffer is asked for again with twice the room. }
    function Query(const LibraryCode, FunctionName: UnicodeString; const Fields: array of UnicodeString;
      Room: Integer = OrvelapiDefaultRoom): TOrvelapiReply;
    { Call with every field as bytes, sent unchanged. }
    function CallBytes(const Fields: array of RawByteString; Repeatable: Boolean = False;
      Room: Integer = OrvelapiDefaultRoom): TOrvelapiReply;
    { The bridge's "996" answer about this thread's last call: True with the
      code (0 when it did what it was asked) and the text, or False when the
      bridge gives no such answer. }
    function LastReason(out Code: Integer; out Text: UnicodeString): Boolean;
    { One call with a base64 request and Room bytes for the reply. }
    function Send(const RequestBase64: RawByteString; Room: Integer): TOrvelapiReply;
  end;

{ The bytes of a field: Latin-1, refusing a character beyond it, a
  delimiter, the end marker and a zero character. }
function EncodeField(const Value: UnicodeString; Position: Integer): RawByteString;
function BuildRequest(const Fields: TOrvelapiBytes): RawByteString;
{ Splits a base64 reply; Filled says that it filled the whole buffer. }
function SplitReply(const Text: RawByteString; Status: Integer; Filled: Boolean): TOrvelapiReply;
function FromLatin1(const Bytes: RawByteString): UnicodeString;

implementation

const
  Alphabet: RawByteString = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

function Base64Encode(const Data: RawByteString): RawByteString;
var
  I, Rest: Integer;
  Triple: Cardinal;
  Quad: RawByteString;
begin
  Result := '';
  I := 1;
  while I <= Length(Data) do
  begin
    Rest := Length(Data) - I + 1;
    Triple := Cardinal(Ord(Data[I])) shl 16;
    if Rest > 1 then
      Triple := Triple or (Cardinal(Ord(Data[I + 1])) shl 8);
    if Rest > 2 then
      Triple := Triple or Cardinal(Ord(Data[I + 2]));
    Quad := Alphabet[(Triple shr 18) and 63 + 1] + Alphabet[(Triple shr 12) and 63 + 1];
    if Rest > 1 then
      Quad := Quad + Alphabet[(Triple shr 6) and 63 + 1]
    else
      Quad := Quad + '=';
    if Rest > 2 then
      Quad := Quad + Alphabet[Triple and 63 + 1]
    else
      Quad := Quad + '=';
    Result := Result + Quad;
    Inc(I, 3);
  end;
end;

{ Standard base64 only: no blanks, no other alphabet, whole quanta. }
function Base64Decode(const Text: RawByteString; out Data: RawByteString): Boolean;
var
  I, J, Value, Padding: Integer;
  Quantum: Cardinal;
begin
  Data := '';
  Result := False;
  if Length(Text) mod 4 <> 0 then
    Exit;
  I := 1;
  while I <= Length(Text) do
  begin
    Quantum := 0;
    Padding := 0;
    for J := 0 to 3 do
    begin
      if Text[I + J] = '=' then
      begin
        if (I + 3 <> Length(Text)) or (J < 2) or ((J = 2) and (Text[I + 3] <> '=')) then
          Exit;
        Inc(Padding);
        Value := 0;
      end
      else
      begin
        Value := Pos(Text[I + J], Alphabet) - 1;
        if (Value < 0) or (Padding > 0) then
          Exit;
      end;
      Quantum := (Quantum shl 6) or Cardinal(Value);
    end;
    Data := Data + AnsiChar((Quantum shr 16) and 255);
    if Padding < 2 then
      Data := Data + AnsiChar((Quantum shr 8) and 255);
    if Padding < 1 then
      Data := Data + AnsiChar(Quantum and 255);
    Inc(I, 4);
  end;
  Result := True;
end;

function FromLatin1(const Bytes: RawByteString): UnicodeString;
var
  I: Integer;
begin
  SetLength(Result, Length(Bytes));
  for I := 1 to Length(Bytes) do
    Result[I] := WideChar(Ord(Bytes[I]));
end;

procedure CheckBytes(const Data: RawByteString; Position: Integer);
begin
  if (Pos(OrvelapiDelimiter, Data) > 0) or (Pos(OrvelapiEndMarker, Data) > 0) or (Pos(#0, Data) > 0) then
    raise ERequestField.CreateFmt('field %d holds the delimiter, the end marker or a zero byte, ' +
      'which no field may hold', [Position]);
end;

function EncodeField(const Value: UnicodeString; Position: Integer): RawByteString;
var
  I: Integer;
begin
  SetLength(Result, Length(Value));
  for I := 1 to Length(Value) do
  begin
    if Ord(Value[I]) > 255 then
      raise ERequestField.CreateFmt('field %d holds U+%.4X at position %d, which Latin-1 lacks; ' +
        'send the field with CallBytes in the encoding the device expects', [Position, Ord(Value[I]), I]);
    Result[I] := AnsiChar(Ord(Value[I]));
  end;
  CheckBytes(Result, Position);
end;

function BuildRequest(const Fields: TOrvelapiBytes): RawByteString;
var
  I: Integer;
  Joined: RawByteString;
begin
  Joined := '';
  for I := 0 to High(Fields) do
  begin
    CheckBytes(Fields[I], I + 1);
    if I > 0 then
      Joined := Joined + OrvelapiDelimiter;
    Joined := Joined + Fields[I];
  end;
  Result := Base64Encode(Joined + OrvelapiEndMarker);
end;

function SplitReply(const Text: RawByteString; Status: Integer; Filled: Boolean): TOrvelapiReply;
var
  Decoded, Body, Rest, Shown: RawByteString;
  At, Count: Integer;
  Error: EReplyNotBase64;
begin
  if Filled then
    Rest := Copy(Text, 1, Length(Text) - Length(Text) mod 4)
  else
    Rest := Text;
  if not Base64Decode(Rest, Decoded) then
  begin
    Shown := Copy(Text, 1, 60);
    Error := EReplyNotBase64.CreateFmt('the reply is not base64: "%s"', [string(Shown)]);
    Error.Raw := Text;
    Error.Status := Status;
    raise Error;
  end;
  Result.Status := Status;
  Result.Raw := Text;
  Result.Marked := (Length(Decoded) >= Length(OrvelapiEndMarker)) and
    (Copy(Decoded, Length(Decoded) - Length(OrvelapiEndMarker) + 1, MaxInt) = OrvelapiEndMarker);
  Result.Cut := Filled and not Result.Marked;
  if Result.Marked then
    Body := Copy(Decoded, 1, Length(Decoded) - Length(OrvelapiEndMarker))
  else
    Body := Decoded;
  Count := 0;
  SetLength(Result.RawItems, 0);
  repeat
    At := Pos(OrvelapiDelimiter, Body);
    SetLength(Result.RawItems, Count + 1);
    if At = 0 then
      Result.RawItems[Count] := Body
    else
    begin
      Result.RawItems[Count] := Copy(Body, 1, At - 1);
      Body := Copy(Body, At + Length(OrvelapiDelimiter), MaxInt);
    end;
    Inc(Count);
  until At = 0;
  SetLength(Result.Items, Count);
  for At := 0 to Count - 1 do
    Result.Items[At] := FromLatin1(Result.RawItems[At]);
end;

constructor TOrvelapi.Create(const Path: string);
begin
  inherited Create;
  FLibrary := LoadLibrary(PChar(Path));
  if FLibrary = 0 then
    raise EOrvelapi.CreateFmt('cannot load %s', [Path]);
  FExec := TExecInClientDLL(GetProcAddress(FLibrary, 'ExecInClientDLL'));
  if not Assigned(FExec) then
    raise EOrvelapi.CreateFmt('%s exports no ExecInClientDLL', [Path]);
end;

destructor TOrvelapi.Destroy;
begin
  if FLibrary <> 0 then
    FreeLibrary(FLibrary);
  inherited Destroy;
end;

function TOrvelapi.Send(const RequestBase64: RawByteString; Room: Integer): TOrvelapiReply;
var
  Output: RawByteString;
  Status, Length: Integer;
begin
  SetLength(Output, Room);
  FillChar(Output[1], Room, 0);
  Status := FExec(0, PAnsiChar(RequestBase64), PAnsiChar(Output), Room);
  Length := Pos(#0, Output) - 1;
  if Length < 0 then
    Result := SplitReply(Output, Status, True)
  else
    Result := SplitReply(Copy(Output, 1, Length), Status, False);
end;

function TOrvelapi.Run(Repeatable: Boolean; Room: Integer; const Fields: TOrvelapiBytes): TOrvelapiReply;
var
  Request: RawByteString;
  Failed: ECallFailed;
  Cut: ECutReply;
  Because: UnicodeString;
begin
  Request := BuildRequest(Fields);
  if Room < 4 then
    Room := 4;
  while True do
  begin
    Result := Send(Request, Room);
    if Result.Status = OrvelapiStatusFailed then
    begin
      Failed := ECallFailed.Create('');
      Failed.HasReason := LastReason(Failed.ReasonCode, Failed.ReasonText);
      Because := '';
      if Failed.HasReason then
        Because := UnicodeString(Format(': %s (reason %d)', [string(Failed.ReasonText), Failed.ReasonCode]));
      Failed.Message := Format('%s of library %s failed%s',
        [string(FromLatin1(Fields[1])), string(FromLatin1(Fields[0])), string(Because)]);
      raise Failed;
    end;
    if Result.Cut and (System.Length(Result.RawItems) = 1) and
      (Result.RawItems[0] = StringOfChar(AnsiChar(#0), System.Length(Result.RawItems[0]))) then
      raise EUnknownLibrary.CreateFmt('no library answers to the code "%s"', [string(FromLatin1(Fields[0]))]);
    if not Result.Cut then
      Exit;
    if not Repeatable or (Room >= OrvelapiMaximumRoom) then
    begin
      Cut := ECutReply.CreateFmt('the reply of %s filled its %d bytes and may be cut',
        [string(FromLatin1(Fields[1])), Room]);
      if not Repeatable then
        Cut.Message := Cut.Message + '; it was not sent again, as it was sent with Call, not Query';
      Cut.Reply := Result;
      raise Cut;
    end;
    Room := Room * 2;
    if Room > OrvelapiMaximumRoom then
      Room := OrvelapiMaximumRoom;
  end;
end;

function EncodeAll(const LibraryCode, FunctionName: UnicodeString; const Fields: array of UnicodeString): TOrvelapiBytes;
var
  I: Integer;
begin
  Result := nil;
  SetLength(Result, Length(Fields) + 2);
  Result[0] := EncodeField(LibraryCode, 1);
  Result[1] := EncodeField(FunctionName, 2);
  for I := 0 to High(Fields) do
    Result[I + 2] := EncodeField(Fields[I], I + 3);
end;

function TOrvelapi.Call(const LibraryCode, FunctionName: UnicodeString; const Fields: array of UnicodeString;
  Room: Integer): TOrvelapiReply;
begin
  Result := Run(False, Room, EncodeAll(LibraryCode, FunctionName, Fields));
end;

function TOrvelapi.Query(const LibraryCode, FunctionName: UnicodeString; const Fields: array of UnicodeString;
  Room: Integer): TOrvelapiReply;
begin
  Result := Run(True, Room, EncodeAll(LibraryCode, FunctionName, Fields));
end;

function TOrvelapi.CallBytes(const Fields: array of RawByteString; Repeatable: Boolean; Room: Integer): TOrvelapiReply;
var
  Copied: TOrvelapiBytes;
  I: Integer;
begin
  if Length(Fields) < 2 then
    raise ERequestField.Create('a request needs a library code and a function name');
  SetLength(Copied, Length(Fields));
  for I := 0 to High(Fields) do
    Copied[I] := Fields[I];
  Result := Run(Repeatable, Room, Copied);
end;

function TOrvelapi.LastReason(out Code: Integer; out Text: UnicodeString): Boolean;
var
  Reply: TOrvelapiReply;
begin
  Code := 0;
  Text := '';
  Reply := Send(Base64Encode('996' + OrvelapiEndMarker), 4096);
  Result := (Reply.Status = OrvelapiStatusDone) and Reply.Marked and (Length(Reply.Items) = 2) and
    TryStrToInt(string(Reply.Items[0]), Code);
  if Result then
    Text := Reply.Items[1];
end;

end.
