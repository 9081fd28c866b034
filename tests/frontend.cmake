# Tests of this part of the program are listed here.
add_library(pellix_fe_test_support STATIC frontend/fe_support.cpp)
target_link_libraries(pellix_fe_test_support PUBLIC pellix_cli pellix_test_support GTest::gtest)

pellix_add_test(test_frontend_filters frontend/test_filters.cpp)
target_link_libraries(test_frontend_filters PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_input frontend/test_input.cpp)
target_link_libraries(test_frontend_input PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_resize frontend/test_resize.cpp)
target_link_libraries(test_frontend_resize PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_log frontend/test_log.cpp)
target_link_libraries(test_frontend_log PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_options frontend/test_options.cpp)
target_link_libraries(test_frontend_options PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_setup frontend/test_setup.cpp)
target_link_libraries(test_frontend_setup PRIVATE pellix_fe_test_support)

pellix_add_test(test_frontend_chain frontend/test_chain.cpp)
target_link_libraries(test_frontend_chain PRIVATE pellix_fe_test_support)

# The program end to end, run as a user runs it.
add_library(pellix_cli_test_util STATIC cli/cli_util.cpp)
target_link_libraries(pellix_cli_test_util PUBLIC pellix_test_support GTest::gtest)

pellix_add_test(test_cli_streams cli/test_cli_streams.cpp)
target_link_libraries(test_cli_streams PRIVATE pellix_cli_test_util)
add_dependencies(test_cli_streams pellix)

pellix_add_test(test_cli_errors cli/test_cli_errors.cpp)
target_link_libraries(test_cli_errors PRIVATE pellix_cli_test_util)
add_dependencies(test_cli_errors pellix)

pellix_add_test(test_cli_run cli/test_cli_run.cpp)
target_link_libraries(test_cli_run PRIVATE pellix_cli_test_util)
add_dependencies(test_cli_run pellix)

pellix_add_test(test_cli_reliability cli/test_cli_reliability.cpp)
target_link_libraries(test_cli_reliability PRIVATE pellix_cli_test_util)
add_dependencies(test_cli_reliability pellix)

# Container outputs: FLV, MP4 and transport stream.
add_library(pellix_out_test_support STATIC outputs/out_support.cpp frontend/h264_pcm.cpp)
target_link_libraries(pellix_out_test_support PUBLIC pellix_fe_test_support)

pellix_add_test(test_frontend_output frontend/test_output.cpp)
target_link_libraries(test_frontend_output PRIVATE pellix_out_test_support)

pellix_add_test(test_output_ts outputs/test_ts_output.cpp)
target_link_libraries(test_output_ts PRIVATE pellix_out_test_support)

pellix_add_test(test_output_flv outputs/test_flv_output.cpp)
target_link_libraries(test_output_flv PRIVATE pellix_out_test_support)

pellix_add_test(test_output_mp4 outputs/test_mp4_output.cpp)
target_link_libraries(test_output_mp4 PRIVATE pellix_out_test_support)

pellix_add_test(test_output_cli outputs/test_outputs_cli.cpp)
target_link_libraries(test_output_cli PRIVATE pellix_cli_test_util pellix_out_test_support)
add_dependencies(test_output_cli pellix)

# Closed captions and the Avisynth, Libav and read-ahead inputs.
pellix_add_test(test_inputs_captions inputs/test_captions.cpp)
target_link_libraries(test_inputs_captions PRIVATE pellix_fe_test_support)

# A stand-in Avisynth library serving synthetic clips, and one that lacks an
# entry point the input needs.
add_library(fake_avisynth SHARED inputs/fake_avisynth.cpp)
target_include_directories(fake_avisynth PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(fake_avisynth PROPERTIES OUTPUT_NAME avisynth LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-avisynth)
add_library(fake_avisynth_incomplete SHARED inputs/fake_avisynth.cpp)
target_include_directories(fake_avisynth_incomplete PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(fake_avisynth_incomplete PRIVATE FAKE_AVS_NO_TAKE_CLIP)
# The stand-ins export the library's entry points, found by name at run time
# and declared nowhere.
target_compile_options(fake_avisynth PRIVATE -Wno-missing-declarations)
target_compile_options(fake_avisynth_incomplete PRIVATE -Wno-missing-declarations)

pellix_add_test(test_inputs_avs inputs/test_avs.cpp)
target_link_libraries(test_inputs_avs PRIVATE pellix_fe_test_support ${CMAKE_DL_LIBS})
target_compile_definitions(test_inputs_avs PRIVATE FAKE_AVS_LIB="$<TARGET_FILE:fake_avisynth>"
                           FAKE_AVS_INCOMPLETE_LIB="$<TARGET_FILE:fake_avisynth_incomplete>")
add_dependencies(test_inputs_avs fake_avisynth fake_avisynth_incomplete)

pellix_add_test(test_inputs_thread_lavf LABELS threads inputs/test_thread_lavf.cpp)
target_link_libraries(test_inputs_thread_lavf PRIVATE pellix_fe_test_support)

pellix_add_test(test_inputs_cli inputs/test_inputs_cli.cpp)
target_link_libraries(test_inputs_cli PRIVATE pellix_cli_test_util)
add_dependencies(test_inputs_cli pellix fake_avisynth)

# Interruption by signals, full disks and closed pipes, counters near their wrap.
pellix_add_test(test_cli_interrupt cli/test_cli_interrupt.cpp cli/test_cli_counters.cpp)
target_link_libraries(test_cli_interrupt PRIVATE pellix_cli_test_util)
add_dependencies(test_cli_interrupt pellix)
