# orvelapi-call (PROGRAM, under EMULATOR when set) sends a SAT sale of 16 MB
# read from a file to the virtual SAT device beside it, which must count
# every one of its items. WORK is a folder for the sale and the device's
# state.
file(MAKE_DIRECTORY ${WORK})
set(ENV{ORVELAPI_VIRTUAL_STATE} ${WORK}/sat.state)
file(REMOVE ${WORK}/sat.state)
# 131072 items of 128 bytes: 16 MB and the envelope.
set(items 131072)
set(item "<det nItem=\"1\"><prod><cProd>7891234</cProd><xProd>Coffee 250g beans</xProd>")
string(APPEND item "<qCom>1.0000</qCom><vUnCom>0.01</vUnCom></prod></det>")
string(REPEAT "${item}" ${items} details)
set(sale "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>")
string(APPEND sale "<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>${details}")
string(APPEND sale "<total/><pgto><MP><cMP>01</cMP><vMP>1310.72</vMP></MP></pgto></infCFe></CFe>")
file(WRITE ${WORK}/sale.xml "${sale}")
file(SIZE ${WORK}/sale.xml size)
if(size LESS 16777216)
  message(FATAL_ERROR "the sale has only ${size} bytes")
endif()

execute_process(COMMAND ${EMULATOR} ${PROGRAM} --full 12 EnviarDadosVenda 123456 12345678 @${WORK}/sale.xml
                OUTPUT_FILE ${WORK}/out ERROR_FILE ${WORK}/err RESULT_VARIABLE status)
file(READ ${WORK}/out output)
file(READ ${WORK}/err errors)
string(REPLACE "\r" "" output "${output}${errors}")
# The total of 131072 items of 0.01, the buyer, and the emitter in the key.
if(NOT status EQUAL 0 OR NOT output MATCHES "reply 123456\\|06000\\|0000\\|Emitido com sucesso" OR
   NOT output MATCHES "\\|CFe35[0-9][0-9][0-9][0-9]61099008000141[0-9]+\\|1310\\.72\\|12345678909\\|")
  message(FATAL_ERROR "exit status ${status}; a sale of ${size} bytes was not answered with its total:\n${output}")
endif()
message(STATUS "a sale of ${size} bytes: ${output}")
file(REMOVE ${WORK}/sale.xml)
