# The fuzz test of the interpreter and the arena (tests/fuzz/).
# Every build replays the seed inputs and the inputs that once failed
# (tests/fuzz/crashes) through the fuzz target without the fuzzing engine. A
# clang build with -DTK_FUZZ=ON also builds the libFuzzer target `tk_fuzz`
# and runs it for a minute (fuzz_smoke); tests/fuzz/run.sh runs it longer.
option(TK_FUZZ "Build the libFuzzer target tk_fuzz (needs clang)" OFF)

set(TK_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(TK_FUZZ_SEEDS ${CMAKE_BINARY_DIR}/fuzz-seeds)

# The target takes over a few PC calls of the game (see target.cpp): exit,
# start, a battle's beginning, speed and screenshot, by their C++ symbols
# (libstdc++'s names).
set(TK_FUZZ_WRAPPED _ZN2pc4exitEi _ZN2pc5startERKNS_6ConfigE _ZN2pc21set_close_means_abortEb
  _ZN2pc9set_speedEi _ZN2pc9get_speedEv
  _ZN2pc8save_pngEPKcPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
list(TRANSFORM TK_FUZZ_WRAPPED PREPEND "LINKER:--wrap=" OUTPUT_VARIABLE TK_FUZZ_WRAP)

add_executable(tk_fuzz_replay ${TK_FUZZ_DIR}/target.cpp ${TK_FUZZ_DIR}/replay.cpp)
target_link_libraries(tk_fuzz_replay PRIVATE tronkcore)
target_link_options(tk_fuzz_replay PRIVATE ${TK_FUZZ_WRAP})

add_test(NAME fuzz_seeds COMMAND ${TK_FUZZ_DIR}/seeds.sh ${TK_FUZZ_SEEDS})
set_tests_properties(fuzz_seeds PROPERTIES FIXTURES_SETUP fuzz_seeds)
add_test(NAME fuzz_replay COMMAND tk_fuzz_replay ${TK_FUZZ_DIR}/crashes ${TK_FUZZ_SEEDS})
set_tests_properties(fuzz_replay PROPERTIES FIXTURES_REQUIRED fuzz_seeds TIMEOUT 120
  ENVIRONMENT "SDL_AUDIODRIVER=dummy")

if(TK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TK_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Coverage feedback from the game and from the PC's console and keyboard,
  # which read what programs and keys send; the pixel loops of the graphics
  # would only slow the search down. The sanitizers as in TK_SANITIZE.
  target_compile_options(tronkcore PRIVATE -fsanitize=fuzzer-no-link)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/surface/console.cpp
    ${CMAKE_SOURCE_DIR}/surface/keyboard.cpp TARGET_DIRECTORY pcsurface
    APPEND PROPERTY COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
  foreach(lib tronkcore pcsurface)
    if(NOT TK_SANITIZE)
      target_compile_options(${lib} PUBLIC -fsanitize=address,undefined
        -fno-sanitize-recover=all -fno-omit-frame-pointer)
      target_link_options(${lib} PUBLIC -fsanitize=address,undefined)
    endif()
  endforeach()
  add_executable(tk_fuzz ${TK_FUZZ_DIR}/target.cpp)
  target_compile_options(tk_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(tk_fuzz PRIVATE -fsanitize=fuzzer ${TK_FUZZ_WRAP})
  target_link_libraries(tk_fuzz PRIVATE tronkcore)

  add_test(NAME fuzz_smoke
    COMMAND ${TK_FUZZ_DIR}/run.sh --smoke -t 60 -j 1 -b ${CMAKE_BINARY_DIR} --no-build)
  set_tests_properties(fuzz_smoke PROPERTIES TIMEOUT 240 ENVIRONMENT "SDL_AUDIODRIVER=dummy")

  # The readers of what comes from outside: records (--replay) and result
  # lines (--merge), each seeded with real ones and run for 20 seconds.
  set(TK_READER_SEEDS ${CMAKE_BINARY_DIR}/fuzz-reader-seeds)
  add_test(NAME fuzz_reader_seeds
    COMMAND ${TK_FUZZ_DIR}/reader-seeds.sh ${TK_READER_SEEDS} $<TARGET_FILE:run>)
  set_tests_properties(fuzz_reader_seeds PROPERTIES FIXTURES_SETUP fuzz_reader_seeds)
  foreach(reader records results)
    add_executable(tk_fuzz_${reader} ${TK_FUZZ_DIR}/${reader}.cpp)
    target_compile_options(tk_fuzz_${reader} PRIVATE -fsanitize=fuzzer)
    target_link_options(tk_fuzz_${reader} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(tk_fuzz_${reader} PRIVATE tronkcore)
    add_test(NAME fuzz_smoke_${reader}
      COMMAND tk_fuzz_${reader} -max_total_time=20 -timeout=10 -rss_limit_mb=2048
        -max_len=200000 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz-findings-
        ${TK_READER_SEEDS}/corpus-${reader} ${TK_READER_SEEDS}/${reader})
    set_tests_properties(fuzz_smoke_${reader} PROPERTIES FIXTURES_REQUIRED fuzz_reader_seeds
      TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
  endforeach()
endif()
