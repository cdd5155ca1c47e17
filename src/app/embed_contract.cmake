# Writes the contract document into a C++ source as one raw string literal, byte for byte.
file(READ ${IN} text)
string(FIND "${text}" ")nrv_contract\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "contract.json holds the raw string delimiter")
endif()
file(WRITE ${OUT} "// Generated from src/app/contract.json at build time.\n#include \"app/contract.hpp\"\n\nnamespace nrv::app {\n\nstd::string_view contract_document_text() {\n    static constexpr std::string_view TEXT = R\"nrv_contract(${text})nrv_contract\";\n    return TEXT;\n}\n\n}  // namespace nrv::app\n")
