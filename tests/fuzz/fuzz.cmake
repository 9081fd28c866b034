# Fuzz targets.  Each target is one source defining LLVMFuzzerTestOneInput.
# The normal build links it with a replay main that CTest runs over the
# committed corpus in tests/fuzz/corpus/<target>/; a clang build with
# -DPELLIX_FUZZ=ON also links it with libFuzzer as fuzz_<target>
# (scripts/fuzz.sh runs those).
set(PELLIX_FUZZ_TARGETS param options y4m qpfile captions cqm zonte rawsize filters zones zones_open stats stats_open encode)

add_library(pellix_fuzz_util STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_util.cpp)
target_link_libraries(pellix_fuzz_util PUBLIC pellix_cli)

foreach(_t ${PELLIX_FUZZ_TARGETS})
    add_executable(fuzz_replay_${_t} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${_t}.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
    target_link_libraries(fuzz_replay_${_t} PRIVATE pellix_fuzz_util)
    add_test(NAME fuzz_replay_${_t}
             COMMAND fuzz_replay_${_t} ${CMAKE_CURRENT_LIST_DIR}/corpus/${_t})
    set_tests_properties(fuzz_replay_${_t} PROPERTIES LABELS unit TIMEOUT 120)
    if(PELLIX_FUZZ)
        add_executable(fuzz_${_t} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${_t}.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/fuzz_cpu_once.cpp)
        target_link_libraries(fuzz_${_t} PRIVATE pellix_fuzz_util)
        # qenc_cpu_detect() (mangled) is detected once per process.
        target_link_options(fuzz_${_t} PRIVATE -fsanitize=fuzzer -Wl,--wrap=_Z15qenc_cpu_detectv)
        set_target_properties(fuzz_${_t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    endif()
endforeach()
