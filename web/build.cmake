# The game for the browser (emcmake cmake): one program, run.js and run.wasm,
# whose window is the page's canvas. The page (index.html and its script) is
# put beside them by scripts/web.sh.
include(${CMAKE_SOURCE_DIR}/surface/font.cmake)

# The battle's errors unwind as C++ exceptions, and the waits sleep in the
# browser's event loop (asyncify), so every object is built for both.
add_compile_options(-fexceptions)
add_link_options(-fexceptions)

file(GLOB TK_WEB_SURFACE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/surface/*.cpp
     ${CMAKE_SOURCE_DIR}/surface/canvas/*.cpp)
list(REMOVE_ITEM TK_WEB_SURFACE ${CMAKE_SOURCE_DIR}/surface/window.cpp
     ${CMAKE_SOURCE_DIR}/surface/screenshot.cpp)
add_library(pcsurface STATIC ${TK_WEB_SURFACE} ${FONT_SOURCE})
target_include_directories(pcsurface PUBLIC ${CMAKE_SOURCE_DIR}/surface)

add_library(tronkcore STATIC
  src/inter.cpp src/parsr.cpp src/graph.cpp src/draw.cpp src/title.cpp src/score.cpp)
target_include_directories(tronkcore PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(tronkcore PRIVATE TK_VERSION="${PROJECT_VERSION}")
target_link_libraries(tronkcore PUBLIC pcsurface)

add_executable(run src/main.cpp)
target_link_libraries(run PRIVATE tronkcore)
set_target_properties(run PROPERTIES SUFFIX ".js")
# Each battle is a fresh instance of the program (createTronk), so every run
# starts from the program's first state; the page writes the tronks into its
# file system and keeps tkscore in IndexedDB.
target_link_options(run PRIVATE
  -sASYNCIFY -sASYNCIFY_STACK_SIZE=65536 -sMODULARIZE=1 -sEXPORT_NAME=createTronk
  -sINVOKE_RUN=0 -sEXIT_RUNTIME=1 -sALLOW_MEMORY_GROWTH=1 -sFORCE_FILESYSTEM=1
  -sEXPORTED_RUNTIME_METHODS=[FS,ENV,callMain] -lidbfs.js)
