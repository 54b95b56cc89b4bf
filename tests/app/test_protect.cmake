# Every case (and the listing of cases) runs on a private D-Bus session with a Secret Service of
# its own.
set_target_properties(${TARGET} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/app/keyring-session.sh)
