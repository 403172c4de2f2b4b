# orvelapi-call --raw (PROGRAM, under EMULATOR when set) writes the reply's
# bytes as they are, line ends included, for a field read from FILE whose
# bytes come back in the reply.
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --raw 2 Bematech_FI_NumeroSerieMFD @${FILE}
                OUTPUT_FILE ${FILE}.out RESULT_VARIABLE status)
file(READ ${FILE}.out written HEX)
file(READ ${FILE} field HEX)
string(HEX "0<@#DELIMIT#@>" head)
string(HEX "<@#FIMSTR#@>" tail)
if(NOT status EQUAL 0 OR NOT written STREQUAL "${head}${field}${tail}")
  message(FATAL_ERROR "exit status ${status}; written bytes\n${written}\nexpected\n${head}${field}${tail}")
endif()
