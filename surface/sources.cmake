# The emulated PC's sources, for every build: what all of them compile, and
# what each backend adds. The font's generated source comes with them.
include(${CMAKE_CURRENT_LIST_DIR}/font.cmake)

# The SDL window, a module loaded when a window opens (desktop).
set(PC_WINDOW_SOURCES ${CMAKE_CURRENT_LIST_DIR}/window.cpp ${CMAKE_CURRENT_LIST_DIR}/speaker.cpp)
# Screenshots through libpng, opened when one is saved (desktop).
set(PC_DESKTOP_SOURCES ${CMAKE_CURRENT_LIST_DIR}/screenshot.cpp)
# The page's canvas, its keys, sound and screenshots (browser).
file(GLOB PC_CANVAS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/canvas/*.cpp)

file(GLOB PC_COMMON_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(REMOVE_ITEM PC_COMMON_SOURCES ${PC_WINDOW_SOURCES} ${PC_DESKTOP_SOURCES})
list(APPEND PC_COMMON_SOURCES ${FONT_SOURCE})
