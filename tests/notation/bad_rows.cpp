// Rows the build must reject, one per ROW_CASE, each with the fault the
// compiler's message has to name. Without ROW_CASE the file compiles.
#include "marshal/library.hpp"

namespace {

using orvelapi::marshal::row;

#if ROW_CASE == 1  // unknown_argument_kind
constexpr auto kBad = row<"f3 buff", "CX", "ret F">("Bad");
#elif ROW_CASE == 2   // reply_names_no_buffer
constexpr auto kBad = row<"f3:n int", "", "ret D out(f3) F">("Bad");
#elif ROW_CASE == 3   // reply_names_no_number
constexpr auto kBad = row<"f3 buf", "CX", "ret D num(f3) F">("Bad");
#elif ROW_CASE == 4   // ret_of_a_void_result
constexpr auto kBad = row<"f3 buf; result void", "CX", "ret F">("Bad");
#elif ROW_CASE == 5   // ret_of_a_text_result
constexpr auto kBad = row<"f3 buf; result text", "CX", "ret F">("Bad");
#elif ROW_CASE == 6   // trimmed_ret_of_a_number_result
constexpr auto kBad = row<"f3 buf", "CX", "trim(ret) F">("Bad");
#elif ROW_CASE == 7   // one_log_name_per_buffer
constexpr auto kBad = row<"f3 buf, f4 buf", "CX", "ret F">("Bad");
#elif ROW_CASE == 8   // number_source_for_a_buffer_kind
constexpr auto kBad = row<"nil buf", "CX", "ret F">("Bad");
#elif ROW_CASE == 9   // pointer_kind_needs_a_number_field
constexpr auto kBad = row<"1 int*", "", "ret F">("Bad");
#elif ROW_CASE == 10  // ordinal_expected
constexpr auto kBad = row<"space(5) buf", "CX", "ret D out(1rd) F">("Bad");
#elif ROW_CASE == 11  // reply_names_no_argument
constexpr auto kBad = row<"space(5) buf", "CX", "ret D out(2nd) F">("Bad");
#elif ROW_CASE == 12  // unknown_reply_item
constexpr auto kBad = row<"f3 buf", "CX", "ret D output(f3) F">("Bad");
#elif ROW_CASE == 13  // buffer_source_for_a_number_kind
constexpr auto kBad = row<"f3 int", "", "ret F">("Bad");
#elif ROW_CASE == 14  // arguments_start_at_field_3
constexpr auto kBad = row<"f2 buf", "CX", "ret F">("Bad");
#elif ROW_CASE == 15  // duplicate_request_name
constexpr orvelapi::marshal::Row kRows[] = {
    row<"none", "", "ret F">("Twice"),
    row<"none", "", "ret F">("TWICE"),
};
constexpr auto kBad = orvelapi::marshal::library<kRows>("0", "Bad.dll", "", "");
#else                 // every form, well written
constexpr orvelapi::marshal::Row kRows[] = {
    row<"f3:n short, f4:n short*, f5 buf, f6:n int, f7:n int*", "CX", "ret D num(f3) D num(f4) D out(f5) D enc(f5) F">(
        "Good"),
    row<"size(Trim(f3), 20) buf, Left(f4, 2) buf, space(9) buf, len(f3) int, nil int, 1 short; result void",
        "CA, CB, CC", "\"1\" D out(3rd) D piece(1st, 5, 15) F">("Void")
        .exports("VOID_export"),
    row<"none; result text", "", "trim(ret) F">("Text").also("EML_Text"),
};
constexpr auto kGood = orvelapi::marshal::library<kRows>("0", "Good.dll", "", "");
static_assert(kGood.find("GOOD") == &kRows[0] && kGood.find("VOID") == &kRows[1] &&
              kGood.find("VOID_EXPORT") == nullptr && kGood.find("TEXT") == &kRows[2] &&
              kGood.find("EML_TEXT") == &kRows[2]);
#endif

}  // namespace
