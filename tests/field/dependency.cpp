// Libraries for the load diagnosis tests: one that others need (zlibwapi.dll),
// one that needs it (satcomm.dll), and the part of a vendor library's
// stand-in that needs one of them. The build defines one of FIELD_ZLIB,
// FIELD_SATCOMM, FIELD_NEEDS_ZLIB and FIELD_NEEDS_SATCOMM. Each calls what it
// needs, so that the linker keeps the need.
#if defined(_WIN32)
#define FIELD_EXPORT extern "C" __declspec(dllexport)
#define FIELD_IMPORT extern "C" __declspec(dllimport)
#else
#define FIELD_EXPORT extern "C" __attribute__((visibility("default")))
#define FIELD_IMPORT extern "C"
#endif

#if defined(FIELD_ZLIB)
FIELD_EXPORT int field_zlib_version() {
  return 1;
}
#elif defined(FIELD_SATCOMM)
FIELD_IMPORT int field_zlib_version();
FIELD_EXPORT int field_satcomm_open() {
  return field_zlib_version() + 1;
}
#elif defined(FIELD_NEEDS_ZLIB)
FIELD_IMPORT int field_zlib_version();
FIELD_EXPORT int field_dependency_probe() {
  return field_zlib_version();
}
#elif defined(FIELD_NEEDS_SATCOMM)
FIELD_IMPORT int field_satcomm_open();
FIELD_EXPORT int field_dependency_probe() {
  return field_satcomm_open();
}
#endif
