/* A client of orvelapi in C through bindings/c/orvelapi_client.c: a SAT sale
 * (library 12), a receipt on a receipt printer (library 11), and what the
 * helper does with a cut reply, bad input, a failed call and threads.
 *
 *   sat_and_receipt [path of orvelapi.dll or liborvelapi.so]
 *
 * Run against the virtual devices (the orvelapi beside them), it exits 0
 * when every step answered as expected. */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "orvelapi_client.h"

#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

static orvelapi_client* client;
static int failures;

static void expect(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "  expected: %s\n", what);
    ++failures;
  }
}

/* Sends the fields, prints request and reply, and returns the first item
 * ("" when the call did not succeed). */
static const char* show(orvelapi_reply* reply, int flags, size_t count, const char* const* fields) {
  const orvelapi_error error = orvelapi_call(client, flags, 0, count, fields, reply);
  printf(">");
  for (size_t i = 0; i < count; ++i)
    printf(" %s%s", i > 0 ? "| " : "", strlen(fields[i]) > 60 ? "(a long field)" : fields[i]);
  printf("\n< status %d:", reply->status);
  for (size_t i = 0; i < reply->count; ++i) printf(" %s%s", i > 0 ? "| " : "", reply->items[i]);
  printf("\n");
  if (error != ORVELAPI_OK) printf("error: %s\n", orvelapi_error_text(error));
  return error == ORVELAPI_OK && reply->count > 0 ? reply->items[0] : "";
}

/* Field index of a pipe-separated answer, copied into field. */
static const char* pipe_field(const char* answer, int index, char* field, size_t room) {
  const char* start = answer;
  for (int i = 0; i < index && start != NULL; ++i) {
    start = strchr(start, '|');
    if (start != NULL) ++start;
  }
  size_t length = start == NULL ? 0 : strcspn(start, "|");
  if (length >= room) length = room - 1;
  if (start != NULL) memcpy(field, start, length);
  field[length] = '\0';
  return field;
}

static void sat_sale(void) {
  static const char kSale[] =
      "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>"
      "<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>"
      "<det nItem=\"1\"><prod><cProd>7891234</cProd><xProd>Caf\xe9 250g</xProd><qCom>2.0000</qCom>"
      "<vUnCom>12.50</vUnCom></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>25.00</vMP></MP></pgto>"
      "</infCFe></CFe>";
  const char* const state[] = {"12", "ConsultarSAT", "300001"};
  const char* const sale[] = {"12", "EnviarDadosVenda", "300002", "12345678", kSale};
  orvelapi_reply reply;
  char code[16], key[64], total[16];
  printf("# A SAT sale (library 12)\n");
  expect(strcmp(pipe_field(show(&reply, ORVELAPI_REPEATABLE, COUNT(state), state), 1, code, sizeof code), "08000") == 0,
         "the device in operation (08000)");
  orvelapi_reply_free(&reply);
  const char* answer = show(&reply, 0, COUNT(sale), sale);
  expect(strcmp(pipe_field(answer, 1, code, sizeof code), "06000") == 0, "the sale issued (06000)");
  printf("sale answered %s, key %s, total %s\n", code, pipe_field(answer, 8, key, sizeof key),
         pipe_field(answer, 9, total, sizeof total));
  orvelapi_reply_free(&reply);
}

static void receipt(void) {
  char* heading = NULL;
  orvelapi_reply reply;
  /* The source is UTF-8; the printer reads Latin-1. */
  expect(orvelapi_latin1_from_utf8("Caf\xc3\xa9 da Esquina\n", &heading, NULL) == ORVELAPI_OK, "Latin-1 text");
  const char* const steps[][8] = {
      {"11", "IniciaPorta", "USB"},
      /* text, font (2 normal), italic, underlined, expanded, bold */
      {"11", "FormataTX", heading, "2", "0", "0", "1", "1"},
      {"11", "BematechTX", "2 x Caf\xe9 250g      12,50   25,00\nTotal               R$ 25,00\n"},
      {"11", "AcionaGuilhotina", "1"},
      {"11", "FechaPorta"},
  };
  const size_t counts[] = {3, 8, 3, 3, 2};
  printf("# A receipt (library 11)\n");
  for (size_t i = 0; i < COUNT(steps); ++i) {
    expect(strcmp(show(&reply, 0, counts[i], steps[i]), "1") == 0, steps[i][1]);
    orvelapi_reply_free(&reply);
  }
  orvelapi_free(heading);
}

static void cut_reply(void) {
  const char* const query[] = {"12", "ConsultarSAT", "300003"};
  orvelapi_reply reply;
  printf("# A cut reply\n");
  orvelapi_error error = orvelapi_call(client, 0, 16, COUNT(query), query, &reply);
  printf("refused: %s; what arrived: %s\n", orvelapi_error_text(error), reply.count > 0 ? reply.items[0] : "");
  expect(error == ORVELAPI_REPLY_CUT && reply.cut && strncmp(reply.items[0], "300003|", 7) == 0,
         "the part that arrived kept");
  orvelapi_reply_free(&reply);
  error = orvelapi_call(client, ORVELAPI_REPEATABLE, 16, COUNT(query), query, &reply);
  printf("asked again with more room: %s\n", error == ORVELAPI_OK ? reply.items[0] : orvelapi_error_text(error));
  expect(error == ORVELAPI_OK && reply.marked && strcmp(reply.items[0], "300003|08000|SAT em operacao||") == 0,
         "the whole reply");
  orvelapi_reply_free(&reply);
}

static void bad_input(void) {
  const char* const delimited[] = {"11", "BematechTX", "a<@#DELIMIT#@>b"};
  orvelapi_reply reply;
  char* latin1 = NULL;
  size_t offset = 0;
  printf("# Bad input\n");
  orvelapi_error error = orvelapi_call(client, 0, 0, COUNT(delimited), delimited, &reply);
  printf("refused: %s\n", orvelapi_error_text(error));
  expect(error == ORVELAPI_FIELD_HOLDS_MARKER, "a field with the delimiter refused");
  orvelapi_reply_free(&reply);
  error = orvelapi_latin1_from_utf8("12 \xe2\x82\xac", &latin1, &offset);
  printf("refused: %s, at byte %lu\n", orvelapi_error_text(error), (unsigned long)offset);
  expect(error == ORVELAPI_FIELD_NOT_LATIN1 && offset == 3 && latin1 == NULL, "a euro sign refused");
  error = orvelapi_split_reply("this is not base64!", 19, 1, 0, &reply);
  printf("refused: %s; kept: %s\n", orvelapi_error_text(error), reply.raw);
  expect(error == ORVELAPI_REPLY_NOT_BASE64 && strcmp(reply.raw, "this is not base64!") == 0, "the reply kept");
  orvelapi_reply_free(&reply);
}

static void failure(void) {
  const char* const incomplete[] = {"12", "EnviarDadosVenda"};
  orvelapi_reply reply;
  printf("# A failed call and its reason\n");
  const orvelapi_error error = orvelapi_call(client, 0, 0, COUNT(incomplete), incomplete, &reply);
  printf("failed: %s\n", orvelapi_error_text(error));
  if (reply.has_reason)
    printf("reason %d: %s\n", reply.reason_code, reply.reason_text);
  else
    printf("the bridge gave no reason\n");
  expect(error == ORVELAPI_CALL_FAILED && (!reply.has_reason || reply.reason_code != 0), "a reason other than 0");
  orvelapi_reply_free(&reply);
}

static int wrong[8];

#ifdef _WIN32
static DWORD WINAPI version_queries(LPVOID slot) {
#else
static void* version_queries(void* slot) {
#endif
  const char* const version[] = {"999", ""};
  for (int i = 0; i < 50; ++i) {
    orvelapi_reply reply;
    if (orvelapi_call(client, ORVELAPI_REPEATABLE, 0, COUNT(version), version, &reply) != ORVELAPI_OK ||
        reply.count != 2 || strcmp(reply.items[0], "1") != 0)
      ++*(int*)slot;
    orvelapi_reply_free(&reply);
  }
  return 0;
}

static void threads(void) {
  int total = 0;
  printf("# Eight threads at once\n");
#ifdef _WIN32
  HANDLE workers[8];
  for (int t = 0; t < 8; ++t) workers[t] = CreateThread(NULL, 0, version_queries, &wrong[t], 0, NULL);
  WaitForMultipleObjects(8, workers, TRUE, INFINITE);
  for (int t = 0; t < 8; ++t) CloseHandle(workers[t]);
#else
  pthread_t workers[8];
  for (int t = 0; t < 8; ++t) pthread_create(&workers[t], NULL, version_queries, &wrong[t]);
  for (int t = 0; t < 8; ++t) pthread_join(workers[t], NULL);
#endif
  for (int t = 0; t < 8; ++t) total += wrong[t];
  printf("400 version queries, %d answered otherwise\n", total);
  expect(total == 0, "every version query answered");
}

int main(int argc, char** argv) {
#ifdef _WIN32
  const char* path = argc > 1 ? argv[1] : "orvelapi.dll";
#else
  const char* path = argc > 1 ? argv[1] : "./liborvelapi.so";
#endif
  const orvelapi_error error = orvelapi_open(path, &client);
  if (error != ORVELAPI_OK) {
    fprintf(stderr, "%s: %s\n", path, orvelapi_error_text(error));
    return 1;
  }
  sat_sale();
  receipt();
  cut_reply();
  bad_input();
  failure();
  threads();
  orvelapi_close(client);
  printf("%s\n", failures == 0 ? "every step answered as expected" : "some steps answered otherwise");
  return failures == 0 ? 0 : 1;
}
