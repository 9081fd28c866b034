# Shared build settings and helpers.

option(PELLIX_WERROR "Treat compiler warnings as errors (test.sh turns this on)" OFF)

# The project's warning set, for the program, its libraries and the tests.
set(PELLIX_CORE_WARNINGS -Wall -Wextra -Wmissing-declarations -Wundef)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A local that hides another local; clang has only the wider -Wshadow,
    # which also flags locals named like globals.
    list(APPEND PELLIX_CORE_WARNINGS -Wshadow=local)
endif()
if(PELLIX_WERROR)
    list(APPEND PELLIX_CORE_WARNINGS -Werror)
    if(PELLIX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC 12 with the sanitizers reports uninitialised members inside the
        # standard library's std::function and std::regex, and impossible
        # memset bounds inside std::vector's resize: kept warnings.
        list(APPEND PELLIX_CORE_WARNINGS -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow)
    endif()
endif()

if(PELLIX_SANITIZE AND PELLIX_TSAN)
    message(FATAL_ERROR "PELLIX_SANITIZE and PELLIX_TSAN cannot be combined")
endif()
if(PELLIX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
# libFuzzer targets (clang only): every library is built with the fuzzer's
# coverage and with AddressSanitizer and UndefinedBehaviorSanitizer, so a
# fault anywhere below a target is found and stops the run.
option(PELLIX_FUZZ "Build the libFuzzer targets (clang; tests/fuzz)" OFF)
if(PELLIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "PELLIX_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
    endif()
    if(PELLIX_TSAN)
        message(FATAL_ERROR "PELLIX_FUZZ and PELLIX_TSAN cannot be combined")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
if(PELLIX_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# Compiler flags of each x86 instruction-set level.  A vector file is compiled
# with its own level's flags only, so nothing built for a higher level can leak
# into the portable paths.
set(PELLIX_ISA_FLAGS_mmx   -mmmx)
set(PELLIX_ISA_FLAGS_mmx2  -mmmx -msse)
set(PELLIX_ISA_FLAGS_sse   -msse)
set(PELLIX_ISA_FLAGS_sse2  -msse2)
set(PELLIX_ISA_FLAGS_sse3  -msse3)
set(PELLIX_ISA_FLAGS_ssse3 -mssse3)
set(PELLIX_ISA_FLAGS_sse4  -msse4.1)
set(PELLIX_ISA_FLAGS_sse42 -msse4.2)
set(PELLIX_ISA_FLAGS_avx   -mavx)
# Levels with an extra instruction that the cumulative ladder does not imply.
set(PELLIX_ISA_FLAGS_mmx2_lzcnt -mmmx -msse -mlzcnt)
set(PELLIX_ISA_FLAGS_sse2_lzcnt -msse2 -mlzcnt)

# pellix_isa_sources(<level> <files>...): adds vector files of one level to the
# core and gives them that level's flags.  Does nothing without vector code.
macro(pellix_isa_sources level)
    if(PELLIX_ENABLE_SIMD)
        foreach(_f ${ARGN})
            set_source_files_properties(${_f} PROPERTIES COMPILE_OPTIONS "${PELLIX_ISA_FLAGS_${level}}")
            list(APPEND QENC_SOURCES ${_f})
        endforeach()
    endif()
endmacro()

# FFmpeg as built by scripts/setup.sh.
set(PELLIX_FFMPEG_PREFIX "${PELLIX_DEPS}/ffmpeg")
set(PELLIX_FFMPEG "${PELLIX_FFMPEG_PREFIX}/bin/ffmpeg")
set(PELLIX_FFPROBE "${PELLIX_FFMPEG_PREFIX}/bin/ffprobe")
find_package(PkgConfig)
if(PkgConfig_FOUND)
    set(ENV{PKG_CONFIG_PATH} "${PELLIX_FFMPEG_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
    pkg_check_modules(PELLIX_LIBAV IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
endif()
