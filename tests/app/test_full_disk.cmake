# The sweep arms the fault library inside its own process: every case (and the listing of cases)
# runs with it preloaded.
add_dependencies(${TARGET} ulvo_fault_inject)
target_link_libraries(${TARGET} PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(${TARGET} PROPERTIES CROSSCOMPILING_EMULATOR
                      "${CMAKE_CURRENT_SOURCE_DIR}/app/with-fault-library.sh;${ULVO_FAULT_LIB_FILE}")
