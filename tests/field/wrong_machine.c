/* A vendor library built for the other word size: 32-bit, where orvelapi is
   64-bit. */
#if defined(_WIN32)
__declspec(dllexport)
#endif
int Bematech_FI_LeituraX(void) {
  return 1;
}
