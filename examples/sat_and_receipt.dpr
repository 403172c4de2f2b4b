{ A client of orvelapi in Delphi / Free Pascal through bindings/pascal/Orvelapi.pas:
  a SAT sale (library 12), a receipt on a receipt printer (library 11), and
  what the unit does with a cut reply, bad input, a failed call and threads.

    fpc -Mdelphi -Fu<folder of Orvelapi.pas> sat_and_receipt.dpr
    ./sat_and_receipt ./liborvelapi.so           (sat_and_receipt.exe orvelapi.dll)

  Run against the virtual devices (the orvelapi beside them), it exits 0
  when every step answered as expected. }
program sat_and_receipt;

{$IFDEF FPC}{$MODE DELPHI}{$H+}{$CODEPAGE UTF8}{$ENDIF}
{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
{$IFDEF UNIX}
  cthreads, cwstring,
{$ENDIF}
  Classes, SysUtils, Orvelapi;

const
  Sale = '<CFe><infCFe versaoDadosEnt="0.07"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>' +
    '<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>' +
    '<det nItem="1"><prod><cProd>7891234</cProd><xProd>Café 250g</xProd><qCom>2.0000</qCom>' +
    '<vUnCom>12.50</vUnCom></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>25.00</vMP></MP></pgto>' +
    '</infCFe></CFe>';

var
  Bridge: TOrvelapi;
  Failures: Integer = 0;
  Wrong: Integer = 0;

procedure Expect(Condition: Boolean; const What: string);
begin
  if not Condition then
  begin
    Writeln(ErrOutput, '  expected: ', What);
    Inc(Failures);
  end;
end;

function Joined(const Items: array of UnicodeString; const Separator: UnicodeString): UnicodeString;
var
  I: Integer;
begin
  Result := '';
  for I := 0 to High(Items) do
  begin
    if I > 0 then
      Result := Result + Separator;
    Result := Result + Items[I];
  end;
end;

function Show(const Reply: TOrvelapiReply; const Request: array of UnicodeString): TOrvelapiReply;
begin
  Writeln('> ', Joined(Request, ' | '));
  Writeln('< status ', Reply.Status, ': ', Joined(Reply.Items, ' | '));
  Result := Reply;
end;

function Field(const Text: UnicodeString; Index: Integer): UnicodeString;
var
  Parts: TStringList;
begin
  Parts := TStringList.Create;
  try
    Parts.StrictDelimiter := True;
    Parts.Delimiter := '|';
    Parts.DelimitedText := string(Text);
    if Index < Parts.Count then
      Result := UnicodeString(Parts[Index])
    else
      Result := '';
  finally
    Parts.Free;
  end;
end;

procedure SatSale;
var
  Reply: TOrvelapiReply;
begin
  Writeln('# A SAT sale (library 12)');
  Reply := Show(Bridge.Query('12', 'ConsultarSAT', ['300001']), ['12', 'ConsultarSAT', '300001']);
  Expect(Field(Reply.Items[0], 1) = '08000', 'the device in operation (08000)');
  Reply := Bridge.Call('12', 'EnviarDadosVenda', ['300002', '12345678', Sale]);
  Writeln('> 12 | EnviarDadosVenda | 300002 | 12345678 | (the sale, ', Length(Sale), ' characters)');
  Writeln('< status ', Reply.Status, ': ', Copy(Reply.Items[0], 1, 60), '...');
  Expect(Field(Reply.Items[0], 1) = '06000', 'the sale issued (06000)');
  Writeln('sale answered ', Field(Reply.Items[0], 1), ', key ', Field(Reply.Items[0], 8), ', total ',
    Field(Reply.Items[0], 9));
end;

procedure Receipt;
begin
  Writeln('# A receipt (library 11)');
  Expect(Show(Bridge.Call('11', 'IniciaPorta', ['USB']), ['11', 'IniciaPorta', 'USB']).Items[0] = '1', 'the port open');
  { text, font (2 normal), italic, underlined, expanded, bold }
  Expect(Show(Bridge.Call('11', 'FormataTX', ['Café da Esquina'#10, '2', '0', '0', '1', '1']),
    ['11', 'FormataTX', 'Café da Esquina\n', '2', '0', '0', '1', '1']).Items[0] = '1', 'the heading printed');
  Expect(Show(Bridge.Call('11', 'BematechTX', ['2 x Café 250g      12,50   25,00'#10'Total               R$ 25,00'#10]),
    ['11', 'BematechTX', '(two lines)']).Items[0] = '1', 'the lines printed');
  Expect(Show(Bridge.Call('11', 'AcionaGuilhotina', ['1']), ['11', 'AcionaGuilhotina', '1']).Items[0] = '1', 'the paper cut');
  Expect(Show(Bridge.Call('11', 'FechaPorta', []), ['11', 'FechaPorta']).Items[0] = '1', 'the port closed');
end;

procedure CutReply;
var
  Reply: TOrvelapiReply;
begin
  Writeln('# A cut reply');
  try
    Bridge.Call('12', 'ConsultarSAT', ['300003'], 16);
    Expect(False, 'a cut reply refused');
  except
    on Error: ECutReply do
    begin
      Writeln('refused: ', Error.Message, '; what arrived: ', Error.Reply.Items[0]);
      Expect(Error.Reply.Cut and (Copy(Error.Reply.Items[0], 1, 7) = '300003|'), 'the part that arrived kept');
    end;
  end;
  Reply := Bridge.Query('12', 'ConsultarSAT', ['300003'], 16);
  Writeln('asked again with more room: ', Reply.Items[0]);
  Expect(Reply.Marked and (Reply.Items[0] = '300003|08000|SAT em operacao||'), 'the whole reply');
end;

procedure BadInput;
const
  BadFields: array[0..1] of UnicodeString = ('a<@#DELIMIT#@>b', '12 €');
var
  I: Integer;
begin
  Writeln('# Bad input');
  for I := Low(BadFields) to High(BadFields) do
    try
      Bridge.Call('11', 'BematechTX', [BadFields[I]]);
      Expect(False, 'a bad field refused');
    except
      on Error: ERequestField do
        Writeln('refused: ', Error.Message);
    end;
  try
    SplitReply('this is not base64!', 1, False);
    Expect(False, 'a reply that is not base64 refused');
  except
    on Error: EReplyNotBase64 do
    begin
      Writeln('refused: ', Error.Message, '; kept: ', Error.Raw);
      Expect(Error.Raw = 'this is not base64!', 'the reply kept');
    end;
  end;
end;

procedure Failure;
begin
  Writeln('# A failed call and its reason');
  try
    Bridge.Call('12', 'EnviarDadosVenda', []);
    Expect(False, 'a call without its fields failed');
  except
    on Error: ECallFailed do
    begin
      Writeln('failed: ', Error.Message);
      if Error.HasReason then
        Writeln('reason ', Error.ReasonCode, ': ', Error.ReasonText)
      else
        Writeln('the bridge gave no reason');
      Expect(not Error.HasReason or (Error.ReasonCode <> 0), 'a reason other than 0');
    end;
  end;
end;

type
  TVersionQueries = class(TThread)
  protected
    procedure Execute; override;
  end;

procedure TVersionQueries.Execute;
var
  I: Integer;
  Reply: TOrvelapiReply;
begin
  for I := 1 to 50 do
  begin
    Reply := Bridge.Query('999', '', []);
    if (Length(Reply.Items) <> 2) or (Reply.Items[0] <> '1') then
      InterlockedIncrement(Wrong);
  end;
end;

procedure Threads;
var
  Workers: array[0..7] of TVersionQueries;
  I: Integer;
begin
  Writeln('# Eight threads at once');
  for I := Low(Workers) to High(Workers) do
    Workers[I] := TVersionQueries.Create(False);
  for I := Low(Workers) to High(Workers) do
  begin
    Workers[I].WaitFor;
    Workers[I].Free;
  end;
  Writeln('400 version queries, ', Wrong, ' answered otherwise');
  Expect(Wrong = 0, 'every version query answered');
end;

begin
  if ParamCount > 0 then
    Bridge := TOrvelapi.Create(ParamStr(1))
  else
    Bridge := TOrvelapi.Create({$IFDEF MSWINDOWS}'orvelapi.dll'{$ELSE}'./liborvelapi.so'{$ENDIF});
  try
    SatSale;
    Receipt;
    CutReply;
    BadInput;
    Failure;
    Threads;
  finally
    Bridge.Free;
  end;
  if Failures = 0 then
    Writeln('every step answered as expected')
  else
    Writeln('some steps answered otherwise');
  if Failures <> 0 then
    Halt(1);
end.
