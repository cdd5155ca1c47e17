# Writes the contract document as the page's snapshot script: the whole document, byte for
# byte, as the value of a frozen global. No page loads it; the contract check does.
file(READ ${IN} text)
file(WRITE ${OUT} "// Made at build time from src/app/contract.json, the IPC contract the program carries\n// compiled in, as a snapshot for the contract check. No page loads this file.\nglobalThis.NRV_QUORL_CONTRACT = Object.freeze(\n${text});\n")
