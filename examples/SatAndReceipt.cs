// A client of orvelapi in C# through bindings/csharp/Orvelapi.cs: a SAT sale
// (library 12), a receipt on a receipt printer (library 11), and what the
// binding does with a cut reply, bad input, a failed call and threads.
//
//   mcs -out:SatAndReceipt.exe SatAndReceipt.cs Orvelapi.cs && mono SatAndReceipt.exe
//
// Run against the virtual devices (liborvelapi.so or orvelapi.dll found as
// "orvelapi", beside them), it exits 0 when every step answered as expected.
using System;
using System.Threading;
using Orvelapi;

static class SatAndReceipt
{
    const string Sale =
        "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>" +
        "<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>" +
        "<det nItem=\"1\"><prod><cProd>7891234</cProd><xProd>Caf\u00e9 250g</xProd><qCom>2.0000</qCom>" +
        "<vUnCom>12.50</vUnCom></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>25.00</vMP></MP></pgto>" +
        "</infCFe></CFe>";

    static int failures;

    static void Expect(bool condition, string what)
    {
        if (!condition)
        {
            Console.Error.WriteLine("  expected: " + what);
            failures++;
        }
    }

    static Reply Show(Reply reply, params string[] request)
    {
        Console.WriteLine("> " + string.Join(" | ", request));
        Console.WriteLine("< status " + reply.Status + ": " + string.Join(" | ", reply.Items));
        return reply;
    }

    static void SatSale()
    {
        Console.WriteLine("# A SAT sale (library 12)");
        Reply state = Show(Bridge.Query("12", "ConsultarSAT", 300001), "12", "ConsultarSAT", "300001");
        Expect(state[0].Split('|')[1] == "08000", "the device in operation (08000)");
        Reply sale = Bridge.Call("12", "EnviarDadosVenda", 300002, "12345678", Sale);
        string[] answer = sale[0].Split('|');
        Console.WriteLine("> 12 | EnviarDadosVenda | 300002 | 12345678 | (the sale, " + Sale.Length + " characters)");
        Console.WriteLine("< status " + sale.Status + ": " + string.Join("|", answer, 0, Math.Min(4, answer.Length)) + "|...");
        Expect(answer.Length > 10 && answer[1] == "06000", "the sale issued (06000)");
        if (answer.Length > 10)
        {
            Console.WriteLine("sale answered " + answer[1] + ", key " + answer[8] + ", total " + answer[9]);
        }
    }

    static void Receipt()
    {
        Console.WriteLine("# A receipt (library 11)");
        Expect(Show(Bridge.Call("11", "IniciaPorta", "USB"), "11", "IniciaPorta", "USB")[0] == "1", "the port open");
        // text, font (2 normal), italic, underlined, expanded, bold
        Expect(Show(Bridge.Call("11", "FormataTX", "Caf\u00e9 da Esquina\n", 2, 0, 0, 1, 1), "11", "FormataTX",
                    "Caf\u00e9 da Esquina\\n", "2", "0", "0", "1", "1")[0] == "1", "the heading printed");
        Expect(Show(Bridge.Call("11", "BematechTX", "2 x Caf\u00e9 250g      12,50   25,00\nTotal               R$ 25,00\n"),
                    "11", "BematechTX", "(two lines)")[0] == "1", "the lines printed");
        Expect(Show(Bridge.Call("11", "AcionaGuilhotina", 1), "11", "AcionaGuilhotina", "1")[0] == "1", "the paper cut");
        Expect(Show(Bridge.Call("11", "FechaPorta"), "11", "FechaPorta")[0] == "1", "the port closed");
    }

    static void CutReply()
    {
        Console.WriteLine("# A cut reply");
        try
        {
            Bridge.Call(16, "12", "ConsultarSAT", 300003);
            Expect(false, "a cut reply refused");
        }
        catch (CutReplyException error)
        {
            Console.WriteLine("refused: " + error.Message + "; what arrived: " + error.Reply[0]);
            Expect(error.Reply.Cut && error.Reply[0].StartsWith("300003|"), "the part that arrived kept");
        }
        Reply whole = Bridge.Query(16, "12", "ConsultarSAT", 300003);
        Console.WriteLine("asked again with more room: " + whole[0]);
        Expect(whole.Marked && whole[0] == "300003|08000|SAT em operacao||", "the whole reply");
    }

    static void BadInput()
    {
        Console.WriteLine("# Bad input");
        string[][] fields = { new[] { "a<@#DELIMIT#@>b" }, new[] { "12 \u20ac" } };
        foreach (string[] field in fields)
        {
            try
            {
                Bridge.Call("11", "BematechTX", field[0]);
                Expect(false, "a bad field refused");
            }
            catch (RequestFieldException error)
            {
                Console.WriteLine("refused: " + error.Message);
            }
        }
        try
        {
            Bridge.SplitReply("this is not base64!", 1, false);
            Expect(false, "a reply that is not base64 refused");
        }
        catch (ReplyNotBase64Exception error)
        {
            Console.WriteLine("refused: " + error.Message + "; kept: " + error.Raw);
            Expect(error.Raw == "this is not base64!", "the reply kept");
        }
    }

    static void Failure()
    {
        Console.WriteLine("# A failed call and its reason");
        try
        {
            Bridge.Call("12", "EnviarDadosVenda");
            Expect(false, "a call without its fields failed");
        }
        catch (CallFailedException error)
        {
            Console.WriteLine("failed: " + error.Message);
            Console.WriteLine(error.ReasonCode.HasValue ? "reason " + error.ReasonCode + ": " + error.ReasonText
                                                        : "the bridge gave no reason");
            Expect(!error.ReasonCode.HasValue || error.ReasonCode.Value != 0, "a reason other than 0");
        }
    }

    static void Threads()
    {
        Console.WriteLine("# Eight threads at once");
        int wrong = 0;
        var threads = new Thread[8];
        for (int t = 0; t < threads.Length; t++)
        {
            threads[t] = new Thread(() =>
            {
                for (int i = 0; i < 50; i++)
                {
                    Reply version = Bridge.Query("999", "");
                    if (version.Count != 2 || version[0] != "1")
                    {
                        Interlocked.Increment(ref wrong);
                    }
                }
            });
            threads[t].Start();
        }
        foreach (Thread thread in threads)
        {
            thread.Join();
        }
        Console.WriteLine("400 version queries, " + wrong + " answered otherwise");
        Expect(wrong == 0, "every version query answered");
    }

    static int Main()
    {
        SatSale();
        Receipt();
        CutReply();
        BadInput();
        Failure();
        Threads();
        Console.WriteLine(failures == 0 ? "every step answered as expected" : "some steps answered otherwise");
        return failures == 0 ? 0 : 1;
    }
}
