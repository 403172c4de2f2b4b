# Registers a vendor library: its table goes into orvelapi, and the tests
# build its recording stand-ins and run its rows.
#   orvelapi_vendor_library(<name> [TITLE <what it drives>] [TEST_ONLY] [TABLE <table.cpp>] [ROWS <file.rows>])
# The title heads the library's page of the function reference.
function(orvelapi_vendor_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_ONLY" "TABLE;ROWS;TITLE" "")
  if(NOT arg_TITLE)
    set(arg_TITLE ${name})
  endif()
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
  set_property(GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_TITLE ${arg_TITLE})
endfunction()

# Writes the definition of served_libraries() for these libraries, in order.
# The file includes every table, so that the tables compile as one unit and
# the build can refuse two libraries with one code, or a code the bridge
# answers itself. Beside it, <file>.identity.h holds the build identity,
# written again at build time when a source it hashes changes: add it to
# the sources of the target that compiles <file>.
function(orvelapi_write_library_list file)
  set(includes "")
  set(entries "")
  set(names "")
  set(titles "")
  file(GLOB_RECURSE identity_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/wire/*
       ${PROJECT_SOURCE_DIR}/src/marshal/* ${PROJECT_SOURCE_DIR}/src/host/* ${PROJECT_SOURCE_DIR}/src/vendors/*)
  foreach(name IN LISTS ARGN)
    get_property(table GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_TABLE)
    list(APPEND identity_sources ${table})
    get_property(title GLOBAL PROPERTY ORVELAPI_LIBRARY_${name}_TITLE)
    string(APPEND titles "    \"${title}\",\n")
    string(APPEND includes "#include \"${table}\"\n")
    string(APPEND entries "    &${name}::kLibrary,\n")
    string(APPEND names "    \"${name}\",\n")
  endforeach()
  list(REMOVE_DUPLICATES identity_sources)
  get_filename_component(identity_name ${file} NAME)
  add_custom_command(OUTPUT ${file}.identity.h
                     COMMAND ${CMAKE_COMMAND} -DOUTPUT=${file}.identity.h -DVERSION=${PROJECT_VERSION}
                             -DROOT=${PROJECT_SOURCE_DIR} "-DFILES=${identity_sources}" "-DNAMES=${ARGN}"
                             -P ${PROJECT_SOURCE_DIR}/cmake/build_identity.cmake
                     DEPENDS ${identity_sources} ${PROJECT_SOURCE_DIR}/cmake/build_identity.cmake
                     COMMENT "Build identity of ${identity_name}" VERBATIM)
  file(CONFIGURE OUTPUT ${file} CONTENT
"// Generated from src/vendors/vendors.cmake: every table, compiled here as one unit.
@includes@
#include \"vendors/libraries.hpp\"
#include \"${identity_name}.identity.h\"

namespace orvelapi::vendors {
namespace {

constexpr const marshal::Library* kLibraries[] = {
@entries@};
constexpr std::string_view kNames[] = {
@names@};
constexpr std::string_view kTitles[] = {
@titles@};
[[maybe_unused]] constexpr bool kCodesChecked = marshal::check_codes<kLibraries, kNames>();

}  // namespace

std::span<const marshal::Library* const> served_libraries() {
  return kLibraries;
}

std::span<const std::string_view> served_library_names() {
  return kNames;
}

std::span<const std::string_view> served_library_titles() {
  return kTitles;
}

std::string_view build_identity() {
  return ORVELAPI_BUILD_IDENTITY;
}

}  // namespace orvelapi::vendors
" @ONLY)
endfunction()
