# The vendor libraries orvelapi serves, in the order their codes are tried.
# Each is a table, src/vendors/<name>/table.cpp, defining
# orvelapi::vendors::<name>::kLibrary, and a second transcription of the
# vendor's exports, rows/<name>.rows, from which the tests, the stand-ins and
# the virtual devices are generated.
orvelapi_vendor_library(bematech_fiscal)
orvelapi_vendor_library(epson)
orvelapi_vendor_library(sitef)
orvelapi_vendor_library(daruma)
orvelapi_vendor_library(bematech_receipt)
orvelapi_vendor_library(sat)
