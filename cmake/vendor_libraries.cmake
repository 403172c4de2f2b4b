# Registers a vendor library: its table goes into orvelapi, and the tests
# build its recording stand-ins and run its rows.
#   orvelapi_vendor_library(<name> [TEST_ONLY] [TABLE <table.cpp>] [ROWS <file.rows>])
function(orvelapi_vendor_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_ONLY" "TABLE;ROWS" "")
  if(NOT arg_TABLE)
    set(arg_TABLE ${PROJECT_SOURCE_DIR}/src/vendors/${name}/table.cpp)
  endif()
  if(NOT arg_ROWS)
    set(arg_ROWS ${PROJECT_SOURCE_DIR}/rows/${name}.rows)
  endif()
  if(arg_TEST_ONLY)
    set_property(GLOBAL APPEND PROPERTY ORVELAPI_TEST_LIBRARIES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY ORVELAPI_LIBRARIES ${name})
  endif()
  set_property(GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_TABLE ${arg_TABLE})
  set_property(GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_ROWS ${arg_ROWS})
endfunction()

# Writes the definition of served_libraries() for these libraries, in order.
# The file includes every table, so that the tables compile as one unit and
# the build can refuse two libraries with one code, or a code the bridge
# answers itself.
function(orvelapi_write_library_list file)
  set(includes "")
  set(entries "")
  set(names "")
  foreach(name IN LISTS ARGN)
    get_property(table GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_TABLE)
    string(APPEND includes "#include \"${table}\"\n")
    string(APPEND entries "    &${name}::kLibrary,\n")
    string(APPEND names "    \"${name}\",\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT
"// Generated from src/vendors/vendors.cmake: every table, compiled here as one unit.
@includes@
#include \"vendors/libraries.hpp\"

namespace orvelapi::vendors {
namespace {

constexpr const marshal::Library* kLibraries[] = {
@entries@};
constexpr std::string_view kNames[] = {
@names@};
[[maybe_unused]] constexpr bool kCodesChecked = marshal::check_codes<kLibraries, kNames>();

}  // namespace

std::span<const marshal::Library* const> served_libraries() {
  return kLibraries;
}

}  // namespace orvelapi::vendors
" @ONLY)
endfunction()
