# Run by `cmake --install`: writes the desktop entry for the program where it is installed and
# installs it. It runs at install time, not when the tree is configured, because
# `cmake --install --prefix DIR` names the prefix only then.
#
# Expects: HALVENOR_ENTRY_TEMPLATE, HALVENOR_ENTRY_OUT_DIR, HALVENOR_IDENTIFIER,
# HALVENOR_PRODUCT_NAME, HALVENOR_URL_SCHEME, HALVENOR_BINDIR,
# HALVENOR_DATADIR, HALVENOR_PROGRAM_NAME.

# A value of the Desktop Entry string type: backslashes doubled.
function(halvenor_entry_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One argument of an Exec key: "%" doubled, and in double quotes with '"', '`', '$' and '\'
# escaped when it holds a character that the Exec rules reserve; then escaped as a string.
function(halvenor_exec_argument out argument)
  string(REPLACE "%" "%%" value "${argument}")
  string(REGEX MATCH "[ \t\"'\\\\><~|&;$*?#()`]" reserved "${value}")
  if(NOT reserved STREQUAL "")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    set(value "\"${value}\"")
  endif()
  halvenor_entry_string(value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${HALVENOR_BINDIR}")
  set(program "${HALVENOR_BINDIR}/${HALVENOR_PROGRAM_NAME}")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${HALVENOR_BINDIR}/${HALVENOR_PROGRAM_NAME}")
endif()
if(IS_ABSOLUTE "${HALVENOR_DATADIR}")
  set(datadir "${HALVENOR_DATADIR}")
else()
  set(datadir "${CMAKE_INSTALL_PREFIX}/${HALVENOR_DATADIR}")
endif()

halvenor_exec_argument(ENTRY_EXEC "${program}")
halvenor_entry_string(ENTRY_NAME "${HALVENOR_PRODUCT_NAME}")
halvenor_entry_string(ENTRY_ICON "${HALVENOR_IDENTIFIER}")
set(ENTRY_SCHEME "${HALVENOR_URL_SCHEME}")
set(entry "${HALVENOR_ENTRY_OUT_DIR}/${HALVENOR_IDENTIFIER}.desktop")
configure_file("${HALVENOR_ENTRY_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${entry}")
