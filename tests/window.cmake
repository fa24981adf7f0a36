# The emulated PC's demo drawing, its pictures on every adapter, and the
# end-to-end test of the real window under a virtual X server.
add_executable(pcdemo ${CMAKE_SOURCE_DIR}/surface/demo/demo.cpp)
target_link_libraries(pcdemo PRIVATE pcsurface)
# Every program in this folder (the demo, the test programs) opens its window from here.
tk_window_beside(pcdemo)

set(TK_DEMO_DIR ${CMAKE_BINARY_DIR}/demo)
foreach(adapter vga ega cga herc)
  add_test(NAME surface_demo_${adapter}
    COMMAND ${CMAKE_COMMAND} -E env SDL_AUDIODRIVER=dummy
      $<TARGET_FILE:pcdemo> --headless --adapter ${adapter}
      --png ${TK_DEMO_DIR}/demo-${adapter}.png --text-png ${TK_DEMO_DIR}/text-${adapter}.png)
  set_tests_properties(surface_demo_${adapter} PROPERTIES
    TIMEOUT 30)
endforeach()
file(MAKE_DIRECTORY ${TK_DEMO_DIR})

find_program(TK_XVFB_RUN xvfb-run)
# The window opens at the largest whole scale that fits the display: on this
# one at its own size, which the tests' pixel positions are given in.
set(TK_TEST_SCREEN 1200x1000x24)
find_program(TK_XDOTOOL xdotool)
find_program(TK_IMPORT import)
# The script runs any program that opens the window and ends on F10; for the
# game, give it `run` and its files and set SMOKE_EXPECT / SMOKE_KEYS_BEFORE /
# SMOKE_AFTER in the test's ENVIRONMENT (see the script's header).
if(TK_WINDOW_TEST AND TK_XVFB_RUN AND TK_XDOTOOL AND TK_IMPORT)
  add_test(NAME surface_window
    COMMAND timeout -k 5 90 ${TK_XVFB_RUN} -a -s "-screen 0 ${TK_TEST_SCREEN} -nolisten tcp"
      ${CMAKE_SOURCE_DIR}/tests/window-smoke.sh ${CMAKE_BINARY_DIR}/window-smoke
      $<TARGET_FILE:pcdemo>)
  set_tests_properties(surface_window PROPERTIES RUN_SERIAL TRUE TIMEOUT 120)
endif()

# The game itself in a window: a battle of two example tronks starts, the frame
# and the panel are white, and F10 aborts it and ends the program.
if(TK_WINDOW_TEST AND TK_XVFB_RUN AND TK_XDOTOOL AND TK_IMPORT)
  add_test(NAME game_window
    COMMAND timeout -k 5 90 ${TK_XVFB_RUN} -a -s "-screen 0 ${TK_TEST_SCREEN} -nolisten tcp"
      ${CMAKE_SOURCE_DIR}/tests/window-smoke.sh ${CMAKE_BINARY_DIR}/game-window
      $<TARGET_FILE:run> --seed 1 ${CMAKE_SOURCE_DIR}/examples/sniper.tk
      ${CMAKE_SOURCE_DIR}/examples/duck.tk)
  set_tests_properties(game_window PROPERTIES RUN_SERIAL TRUE TIMEOUT 120
    ENVIRONMENT "TKNOPAUSE=1;SMOKE_SETTLE=2;SMOKE_EXPECT=3,3=#FFFFFF 600,470=#FFFFFF 530,300=#FFFFFF;SMOKE_LOG_EXPECT=Battle aborted."
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

# A script that fights battles of the game in a window under its own virtual X
# server: it is given its output folder, the game and the examples folder.
function(tk_game_window_test name script seconds)
  add_test(NAME ${name}
    COMMAND timeout -k 5 ${seconds} ${TK_XVFB_RUN} -a -s "-screen 0 ${TK_TEST_SCREEN} -nolisten tcp"
      ${CMAKE_SOURCE_DIR}/tests/${script} ${CMAKE_BINARY_DIR}/${name}
      $<TARGET_FILE:run> ${CMAKE_SOURCE_DIR}/examples)
  math(EXPR limit "${seconds} + 30")
  set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE TIMEOUT ${limit})
endfunction()

# Closing the game's window: an abort during the battle, a clean end after it.
find_program(TK_PYTHON3 python3)
if(TK_WINDOW_TEST AND TK_XVFB_RUN AND TK_XDOTOOL AND TK_PYTHON3)
  tk_game_window_test(game_window_close window-close.sh 120)
endif()

if(TK_WINDOW_TEST AND TK_XVFB_RUN AND TK_XDOTOOL AND TK_IMPORT)
  # The afterglow: a scanning battle shows its beams in the window (and not
  # with --afterglow off), and F2 opens the inspector beside the screen.
  tk_game_window_test(game_window_glow window-glow.sh 120)
  # The debugging view: the inspector pane whole on the display, and the bar's
  # BATTLE ENDED under the summary and BATTLE ABORTED under the table.
  tk_game_window_test(game_window_debug window-debug.sh 150)
  # Seeking in a replay: a pass sought back and forward is the pass reached straight.
  tk_game_window_test(game_window_seek window-seek.sh 120)
endif()

# The window opens at twice its size on a display of 1600x1000, and a resized
# window keeps the picture's shape.
if(TK_WINDOW_TEST AND TK_XVFB_RUN AND TK_XDOTOOL AND TK_IMPORT)
  add_test(NAME game_window_scale
    COMMAND timeout -k 5 60 ${TK_XVFB_RUN} -a -s "-screen 0 1600x1000x24 -nolisten tcp"
      ${CMAKE_SOURCE_DIR}/tests/window-scale.sh ${CMAKE_BINARY_DIR}/game_window_scale
      $<TARGET_FILE:run> ${CMAKE_SOURCE_DIR}/examples)
  set_tests_properties(game_window_scale PROPERTIES RUN_SERIAL TRUE TIMEOUT 90)
endif()

# A scaled window draws only the changed rows: the picture a battle leaves,
# drawn band by band, is the whole picture redrawn, at two and three times.
if(TK_WINDOW_TEST AND TK_XVFB_RUN AND TK_XDOTOOL AND TK_IMPORT)
  foreach(scale_screen "2;1400x1100" "3;2200x1700")
    list(GET scale_screen 0 scale)
    list(GET scale_screen 1 screen)
    add_test(NAME game_window_band_${scale}x
      COMMAND timeout -k 5 120 ${TK_XVFB_RUN} -a -s "-screen 0 ${screen}x24 -nolisten tcp"
        ${CMAKE_SOURCE_DIR}/tests/window-band.sh ${CMAKE_BINARY_DIR}/game_window_band_${scale}x
        $<TARGET_FILE:run> ${CMAKE_SOURCE_DIR}/examples ${scale})
    set_tests_properties(game_window_band_${scale}x PROPERTIES RUN_SERIAL TRUE TIMEOUT 150)
  endforeach()
endif()

# The display going away under the window ends the game instead of leaving it
# waiting on a connection that is gone.
find_program(TK_XVFB Xvfb)
if(TK_WINDOW_TEST AND TK_XVFB AND TK_XDOTOOL)
  add_test(NAME game_window_lost
    COMMAND timeout -k 5 60 ${CMAKE_SOURCE_DIR}/tests/window-lost.sh
      ${CMAKE_BINARY_DIR}/game_window_lost $<TARGET_FILE:run> ${CMAKE_SOURCE_DIR}/examples)
  set_tests_properties(game_window_lost PROPERTIES RUN_SERIAL TRUE TIMEOUT 90)
endif()
