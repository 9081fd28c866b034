# Sources of this part of the program are listed here.
# The front-end modules (log, pictures, inputs, filters, outputs) form one
# static library; the program itself links it.
add_library(pellix_cli STATIC
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_raw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_y4m.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_avs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_lavf.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_raw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_mkv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/matroska_ebml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_ts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_flv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flv_bytestream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/output_mp4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/isobmff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/options_parse.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encode_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/captions.cpp
    ${PELLIX_FILTER_SOURCES}
)
target_include_directories(pellix_cli PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(pellix_cli PRIVATE ${PELLIX_CORE_WARNINGS})
target_link_libraries(pellix_cli PUBLIC qenc zonte PkgConfig::PELLIX_LIBAV ${CMAKE_DL_LIBS})

# The program: ./pellix.sh runs it from the top of the build tree.
add_executable(pellix ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_compile_options(pellix PRIVATE ${PELLIX_CORE_WARNINGS})
target_link_libraries(pellix PRIVATE pellix_cli)
set_target_properties(pellix PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
