# The vendor libraries orvelapi serves, in the order their codes are tried.
# Each is a table, src/vendors/<name>/table.cpp, defining
# orvelapi::vendors::<name>::kLibrary, and a second transcription of the
# vendor's exports, rows/<name>.rows, from which the tests, the stand-ins and
# the virtual devices are generated.
orvelapi_vendor_library(bematech_fiscal TITLE "Bematech fiscal printers")
orvelapi_vendor_library(epson TITLE "Epson fiscal printers")
orvelapi_vendor_library(sitef TITLE "SiTef card-payment client and PIN pad")
orvelapi_vendor_library(daruma TITLE "Daruma DUAL printers and NFC-e")
orvelapi_vendor_library(bematech_receipt TITLE "Bematech receipt printers")
orvelapi_vendor_library(sat TITLE "SAT fiscal devices")
