/* A client of orvelapi in C: a whole fiscal receipt on a Bematech fiscal
 * printer (library 2) and a SAT sale (library 12), each request built,
 * sent and its reply read as an ERP client would.
 *
 *   receipt_and_sale [path of orvelapi.dll or liborvelapi.so]
 *
 * Run against the virtual devices (the orvelapi beside them), it checks
 * every answer and exits 0 when each step went as the device should answer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "orvelapi.h"

#define DELIMITER "<@#DELIMIT#@>"
#define END_MARKER "<@#FIMSTR#@>"
#define STATUS_DONE 1
#define REPLY_ROOM 65536 /* outLen: large enough for any reply of these flows */
#define MAX_ITEMS 16

typedef int (*ExecInClientDLLFunction)(int, const char*, char*, int);
static ExecInClientDLLFunction exec_in_client_dll;

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Standard base64 with '=' padding. */
static char* base64_encode(const char* bytes, size_t size) {
  char* text = malloc((size + 2) / 3 * 4 + 1);
  size_t out = 0;
  for (size_t i = 0; i < size; i += 3) {
    unsigned long group = (unsigned long)(unsigned char)bytes[i] << 16;
    if (i + 1 < size) group |= (unsigned long)(unsigned char)bytes[i + 1] << 8;
    if (i + 2 < size) group |= (unsigned char)bytes[i + 2];
    text[out++] = kAlphabet[(group >> 18) & 63];
    text[out++] = kAlphabet[(group >> 12) & 63];
    text[out++] = i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    text[out++] = i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  text[out] = '\0';
  return text;
}

/* Decodes `size` characters of base64; stops at '=' or at the first
 * character outside the alphabet. Returns the number of bytes. */
static size_t base64_decode(const char* text, size_t size, char* bytes) {
  unsigned long group = 0;
  int bits = 0;
  size_t out = 0;
  for (size_t i = 0; i < size; ++i) {
    const char* found = text[i] != '\0' ? strchr(kAlphabet, text[i]) : NULL;
    if (found == NULL) break;
    group = (group << 6) | (unsigned long)(found - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[out++] = (char)((group >> bits) & 0xFF);
    }
  }
  return out;
}

struct Reply {
  int status;             /* 1: the request ran; -8888: it failed */
  char text[REPLY_ROOM];  /* the decoded reply */
  char* items[MAX_ITEMS]; /* its items, split at the delimiter */
  int count;
};

/* Sends one request: field 1 the library code, field 2 the function, then
 * its arguments. Prints the request and the reply. */
static void send_request(struct Reply* reply, int count, const char* const* fields) {
  size_t size = strlen(END_MARKER) + 1;
  for (int i = 0; i < count; ++i) size += strlen(fields[i]) + strlen(DELIMITER);
  char* request = malloc(size);
  request[0] = '\0';
  printf(">");
  for (int i = 0; i < count; ++i) {
    if (i > 0) strcat(request, DELIMITER);
    strcat(request, fields[i]);
    printf(" %s%s", i > 0 ? "| " : "", strlen(fields[i]) > 60 ? "(a long field)" : fields[i]);
  }
  strcat(request, END_MARKER);
  printf("\n");
  char* params = base64_encode(request, strlen(request));
  static char out[REPLY_ROOM];
  reply->status = exec_in_client_dll(0, params, out, REPLY_ROOM);
  free(params);
  free(request);

  /* The reply is zero-filled behind its text; a reply that fills the whole
   * buffer has no zero and may be cut. */
  const size_t encoded = strnlen(out, REPLY_ROOM);
  if (encoded == REPLY_ROOM) fprintf(stderr, "the reply filled the buffer and may be cut: a larger outLen is needed\n");
  size_t length = base64_decode(out, encoded, reply->text);
  reply->text[length] = '\0';
  /* Replies that end with the end marker are whole; drop it, then split. */
  char* end = strstr(reply->text, END_MARKER);
  if (end != NULL) *end = '\0';
  reply->count = 0;
  for (char* item = reply->text; item != NULL && reply->count < MAX_ITEMS;) {
    reply->items[reply->count++] = item;
    char* next = strstr(item, DELIMITER);
    if (next != NULL) {
      *next = '\0';
      next += strlen(DELIMITER);
    }
    item = next;
  }
  printf("< status %d:", reply->status);
  for (int i = 0; i < reply->count; ++i) printf(" %s%s", i > 0 ? "| " : "", reply->items[i]);
  printf("\n");
}

static int failures = 0;

/* Item `index` of the reply must be `expected`. */
static void expect(const struct Reply* reply, int index, const char* expected) {
  if (reply->status != STATUS_DONE || index >= reply->count || strcmp(reply->items[index], expected) != 0) {
    fprintf(stderr, "  expected item %d to be \"%s\"\n", index + 1, expected);
    ++failures;
  }
}

/* The SAT's answer is one text of '|'-separated fields; field `index`
 * (from 1) of it, copied into `field`. */
static void sat_field(const char* answer, int index, char* field, size_t room) {
  for (int i = 1; i < index && answer != NULL; ++i) {
    answer = strchr(answer, '|');
    if (answer != NULL) ++answer;
  }
  size_t length = answer != NULL ? strcspn(answer, "|") : 0;
  if (length >= room) length = room - 1;
  memcpy(field, answer != NULL ? answer : "", length);
  field[length] = '\0';
}

#define SEND(reply, ...)                                              \
  do {                                                                \
    const char* const fields_[] = {__VA_ARGS__};                      \
    send_request(reply, sizeof fields_ / sizeof fields_[0], fields_); \
  } while (0)

static void fiscal_receipt(struct Reply* r) {
  printf("\n# A fiscal receipt (library 2)\n");
  SEND(r, "2", "Bematech_FI_AbreCupomMFD", "12345678909", "Ana Souza", "Rua das Flores, 10");
  expect(r, 0, "1");
  /* code, description, tax rate, quantity type (I whole, F fraction),
   * quantity, decimals of the unit value, unit value, discount type, discount */
  SEND(r, "2", "Bematech_FI_VendeItem", "7891234", "Coffee 250g", "FF", "I", "2", "2", "12,50", "$", "0");
  expect(r, 0, "1");
  SEND(r, "2", "Bematech_FI_VendeItem", "1234", "Milk 1l", "II", "I", "1", "2", "3,99", "$", "0");
  expect(r, 0, "1");
  /* The printer refuses to close an unpaid receipt: status 1 (the request
   * ran) and the vendor's result -27; the status bytes say why. */
  SEND(r, "2", "Bematech_FI_TerminaFechamentoCupom", "Thank you");
  expect(r, 0, "-27");
  SEND(r, "2", "Bematech_FI_RetornoImpressoraMFD", "0", "0", "0", "0");
  expect(r, 1, "6");
  /* Closing: no surcharge or discount, 30,00 in cash, the closing text. */
  SEND(r, "2", "Bematech_FI_IniciaFechamentoCupomMFD", "D", "$", "0", "0");
  expect(r, 0, "1");
  SEND(r, "2", "Bematech_FI_EfetuaFormaPagamentoMFD", "Dinheiro", "30,00", "1", "cash");
  expect(r, 0, "1");
  SEND(r, "2", "Bematech_FI_TerminaFechamentoCupom", "Thank you");
  expect(r, 0, "1");
  /* A query fills the caller's field: send one as long as the answer. */
  SEND(r, "2", "Bematech_FI_NumeroCupom", "______");
  expect(r, 0, "1");
  if (r->count > 1) printf("receipt number %s\n", r->items[1]);
}

static void sat_sale(struct Reply* r) {
  const char* sale =
      "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>"
      "<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>"
      "<det nItem=\"1\"><prod><cProd>7891234</cProd><xProd>Coffee 250g</xProd><qCom>2.0000</qCom>"
      "<vUnCom>12.50</vUnCom></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>25.00</vMP></MP></pgto>"
      "</infCFe></CFe>";
  char field[256];
  printf("\n# A SAT sale (library 12)\n");
  /* The answer is one text: session|code|...; no other reply items. */
  SEND(r, "12", "ConsultarSAT", "200001");
  sat_field(r->items[0], 2, field, sizeof field);
  if (strcmp(field, "08000") != 0) ++failures;
  SEND(r, "12", "EnviarDadosVenda", "200002", "12345678", sale);
  sat_field(r->items[0], 2, field, sizeof field);
  printf("sale answered %s", field);
  if (strcmp(field, "06000") != 0) ++failures;
  sat_field(r->items[0], 9, field, sizeof field);
  printf(", key %s", field);
  sat_field(r->items[0], 10, field, sizeof field);
  printf(", total %s\n", field);
}

int main(int argc, char** argv) {
#ifdef _WIN32
  const char* path = argc > 1 ? argv[1] : "orvelapi.dll";
  HMODULE library = LoadLibraryA(path);
  if (library != NULL)
    exec_in_client_dll = (ExecInClientDLLFunction)(void (*)(void))GetProcAddress(library, "ExecInClientDLL");
#else
  const char* path = argc > 1 ? argv[1] : "./liborvelapi.so";
  void* library = dlopen(path, RTLD_NOW);
  if (library != NULL) *(void**)&exec_in_client_dll = dlsym(library, "ExecInClientDLL");
#endif
  if (exec_in_client_dll == NULL) {
    fprintf(stderr, "cannot load ExecInClientDLL from %s\n", path);
    return 2;
  }
  static struct Reply reply;
  fiscal_receipt(&reply);
  sat_sale(&reply);
  printf("\n%s\n", failures == 0 ? "every step answered as expected" : "some steps answered otherwise");
  return failures == 0 ? 0 : 1;
}
