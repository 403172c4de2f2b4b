// Rows and tables the build must reject, one per CASE_<name>; check_bad_rows.cmake
// says which fault and which place each one's message must name. Without a
// CASE_ the file compiles.
#include "marshal/library.hpp"

namespace {

using orvelapi::marshal::row;

#if defined(CASE_unknown_argument_kind)
// "bfu" is no argument kind; the well-written rows below use buf, int, int*, short and short*.
constexpr auto kBad = row<"f3 bfu", "CX", "ret F">("Bad");
#elif defined(CASE_argument_needs_a_source_and_a_kind)
// The second argument gives its source, f4, but no kind after it.
constexpr auto kBad = row<"f3 buf, f4", "CX", "ret F">("Bad");
#elif defined(CASE_field_reference_expected)
// A field reference is f followed by a number; "g3" starts with the wrong letter.
constexpr auto kBad = row<"g3 buf", "CX", "ret F">("Bad");
#elif defined(CASE_arguments_start_at_field_3)
// Field 2 comes before field 3, where the arguments start.
constexpr auto kBad = row<"f2 buf", "CX", "ret F">("Bad");
#elif defined(CASE_number_expected)
// The size given to space must be a number, as in space(9) below; "x5" is not one.
constexpr auto kBad = row<"space(x5) buf", "CX", "ret F">("Bad");
#elif defined(CASE_buffer_source_for_a_number_kind)
// Without ":n" the source f3 is taken as a buffer source, which cannot feed the number kind int.
constexpr auto kBad = row<"f3 int", "", "ret F">("Bad");
#elif defined(CASE_number_source_for_a_buffer_kind)
// nil is a number source, as in the "nil int" of the good row, so it cannot feed a buffer.
constexpr auto kBad = row<"nil buf", "CX", "ret F">("Bad");
#elif defined(CASE_pointer_kind_needs_a_number_field)
// A pointer kind needs a number field such as "f4:n" below, not a literal.
constexpr auto kBad = row<"1 int*", "", "ret F">("Bad");
#elif defined(CASE_too_many_arguments)
// Thirty-two nil ints and a thirty-third argument, 7 short, which is the one over the limit.
constexpr auto kBad =
    row<"nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, "
        "nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, "
        "nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, nil int, "
        "nil int, nil int, 7 short",
        "", "ret F">("Bad");
#elif defined(CASE_one_log_name_per_buffer)
// Two buffers but only one log name, CX; the good row gives three names, CA, CB and CC, for its
// three buffers.
constexpr auto kBad = row<"f3 buf, f4 buf", "CX", "ret F">("Bad");
#elif defined(CASE_unknown_result_kind)
// "txt" is not a result kind; the good rows use text and void.
constexpr auto kBad = row<"f3 buf; result txt", "CX", "ret F">("Bad");
#elif defined(CASE_unknown_reply_item)
// "output" is not a reply item; the items used below are out, num, enc, piece and trim.
constexpr auto kBad = row<"f3 buf", "CX", "ret D output(f3) F">("Bad");
#elif defined(CASE_unterminated_literal)
// The quote opens a literal, as "\"1\"" does below, but no second quote closes it.
constexpr auto kBad = row<"f3 buf", "CX", "ret D \"done F">("Bad");
#elif defined(CASE_ordinal_expected)
// "1rd" is not an ordinal; the good row writes 1st and 3rd.
constexpr auto kBad = row<"space(5) buf", "CX", "ret D out(1rd) F">("Bad");
#elif defined(CASE_reply_names_no_argument)
// "2nd" names an argument this single-argument row lacks.
constexpr auto kBad = row<"space(5) buf", "CX", "ret D out(2nd) F">("Bad");
#elif defined(CASE_reply_names_no_buffer)
// out names f3, an int and not a buffer.
constexpr auto kBad = row<"f3:n int", "", "ret D out(f3) F">("Bad");
#elif defined(CASE_reply_names_no_number)
// num names f3, a buffer and not a number.
constexpr auto kBad = row<"f3 buf", "CX", "ret D num(f3) F">("Bad");
#elif defined(CASE_ret_of_a_text_result)
// A text result cannot be replied with a bare ret; the good Text row uses trim(ret).
constexpr auto kBad = row<"f3 buf; result text", "CX", "ret F">("Bad");
#elif defined(CASE_ret_of_a_void_result)
// A void result has no ret to reply with; the good void row answers with the literal "1".
constexpr auto kBad = row<"f3 buf; result void", "CX", "ret F">("Bad");
#elif defined(CASE_trimmed_ret_of_a_number_result)
// trim applies to a text result, and this row has the default number result.
constexpr auto kBad = row<"f3 buf", "CX", "trim(ret) F">("Bad");
#elif defined(CASE_duplicate_request_name)
// Names compare without regard to case, as find("GOOD") below shows, so the alias TWICE clashes
// with Twice.
constexpr orvelapi::marshal::Row kRows[] = {
    row<"none", "", "ret F">("Once"),
    row<"none", "", "ret F">("Twice"),
    row<"none", "", "ret F">("Other").also("TWICE"),
};
constexpr auto kBad = orvelapi::marshal::library<kRows>("0", "Bad.dll", "", "");
#elif defined(CASE_duplicate_library_code) || defined(CASE_reserved_library_code)
// One table, shared by both libraries, so that only their codes can clash.
constexpr orvelapi::marshal::Row kRows[] = {row<"none", "", "ret F">("Once")};
constexpr auto kFirst = orvelapi::marshal::library<kRows>("7", "First.dll", "", "");
#if defined(CASE_duplicate_library_code)
constexpr auto kSecond = orvelapi::marshal::library<kRows>("7", "Second.dll", "", "");
#else
constexpr auto kSecond = orvelapi::marshal::library<kRows>("999", "Second.dll", "", "");
#endif
constexpr const orvelapi::marshal::Library* kLibraries[] = {&kFirst, &kSecond};
constexpr std::string_view kNames[] = {"first", "second"};
// kNames gives each library a name of its own for the messages.
[[maybe_unused]] constexpr bool kChecked = orvelapi::marshal::check_codes<kLibraries, kNames>();
#elif defined(CASE_first_fault_of_a_row)
// Several faults in one row: the first, in reading order, is the one named.
constexpr auto kBad = row<"f3 buf, f4 bfu, nil buf", "CX", "ret D num(f9) F">("Bad");
#elif defined(CASE_malformed_row_among_good_ones)
// One malformed row in a table: its error is the only one, the table's index
// and the other rows included.
constexpr orvelapi::marshal::Row kRows[] = {
    row<"none", "", "ret F">("First"),
    row<"f3 buf", "CX", "ret D enc(f4) F">("Second"),
    row<"f3:n int", "", "ret D num(f3) F">("Third"),
};
// The row Second's enc(f4) names a field that row has no argument for; only that row's error may
// appear, so this line and the assertion below must add none.
constexpr auto kTable = orvelapi::marshal::library<kRows>("0", "Bad.dll", "", "");
static_assert(kTable.find("THIRD") == &kRows[2]);
#else  // every form, well written
// Every form, well written; this case must compile.
constexpr orvelapi::marshal::Row kRows[] = {
    row<"f3:n short, f4:n short*, f5 buf, f6:n int, f7:n int*", "CX", "ret D num(f3) D num(f4) D out(f5) D enc(f5) F">(
        "Good"),
    row<"size(Trim(f3), 20) buf, Left(f4, 2) buf, space(9) buf, len(f3) int, nil int, 1 short; result void",
        "CA, CB, CC", "\"1\" D out(3rd) D piece(1st, 5, 15) F">("Void")
        .exports("VOID_export"),
    row<"none; result text", "", "trim(ret) F">("Text").also("EML_Text"),
};
constexpr auto kGood = orvelapi::marshal::library<kRows>("0", "Good.dll", "", "");
// find ignores case, matches an also() alias, and does not match an exports() name; on a hit it
// returns the address of the row in kRows.
static_assert(kGood.find("GOOD") == &kRows[0] && kGood.find("VOID") == &kRows[1] &&
              kGood.find("VOID_EXPORT") == nullptr && kGood.find("TEXT") == &kRows[2] &&
              kGood.find("EML_TEXT") == &kRows[2]);
// check_codes below must accept "0" and "07" as two different codes.
constexpr auto kOther = orvelapi::marshal::library<kRows>("07", "Other.dll", "", "");
constexpr const orvelapi::marshal::Library* kLibraries[] = {&kGood, &kOther};
constexpr std::string_view kNames[] = {"good", "other"};
static_assert(orvelapi::marshal::check_codes<kLibraries, kNames>());
#endif

}  // namespace
