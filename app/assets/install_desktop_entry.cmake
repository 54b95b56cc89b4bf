# Runs when installing: writes the desktop entry with Exec naming the program where this install
# puts it (the prefix is only known now: cmake --install --prefix, or CPack's), quoted and escaped
# by the desktop-entry rules, and installs it. Takes IN (the template), WORK (a folder of the
# build tree), BINDIR and DATADIR (GNUInstallDirs) and the template's values.
if(IS_ABSOLUTE "${BINDIR}")
  set(program "${BINDIR}/ulvo")
else()
  set(program "${CMAKE_INSTALL_PREFIX}/${BINDIR}/ulvo")
endif()
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break or a tab: ${program}")
endif()
# Inside double quotes ", `, $ and \ take a backslash, and % is always written %% (field codes);
# then the key-file format doubles every backslash once more.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${program}")
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
set(ULVO_EXEC "\"${exec}\"")

string(MD5 where "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(entry "${WORK}/${where}/${ULVO_APP_ID}.desktop")
configure_file("${IN}" "${entry}" @ONLY)
if(IS_ABSOLUTE "${DATADIR}")
  set(apps "${DATADIR}/applications")
else()
  set(apps "${CMAKE_INSTALL_PREFIX}/${DATADIR}/applications")
endif()
file(INSTALL DESTINATION "${apps}" TYPE FILE FILES "${entry}")
