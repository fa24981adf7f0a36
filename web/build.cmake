# The game for the browser (emcmake cmake): the emulated PC whose window is
# the page's canvas, and the link that makes the program run.js and run.wasm.
# The page (index.html and its script) is put beside them by scripts/web.sh.
include(${CMAKE_SOURCE_DIR}/surface/sources.cmake)

# The battle's errors unwind as C++ exceptions, so every object is built for them.
add_compile_options(-fwasm-exceptions)
add_link_options(-fwasm-exceptions)
# A large copy or fill (a snapshot's bands of the screen) is one instruction
# of the browser's rather than a call out to the page's script: every browser
# with the vector instructions below has it too.
add_compile_options(-mbulk-memory)
add_link_options(-mbulk-memory)
# The screen's sixteen bytes at a time (its images and their owners, in
# graphics.cpp, and the owners of the boxes held for later, in held.cpp) need
# vector instructions: without them each byte is taken alone, and a melee runs
# six times slower. Every browser since 2023 has them (see web/boot.js). Only
# those files are built for them, and only for the vectors they spell out:
# loops that the compiler makes vector code of itself came out wrong elsewhere
# (a snapshot's screen, with this Emscripten), so no file gets such loops.
set_source_files_properties(${CMAKE_SOURCE_DIR}/surface/graphics.cpp
  ${CMAKE_SOURCE_DIR}/surface/held.cpp PROPERTIES
  COMPILE_OPTIONS "-msimd128;-fno-vectorize;-fno-slp-vectorize")

add_library(pcsurface STATIC ${PC_COMMON_SOURCES} ${PC_CANVAS_SOURCES})
target_include_directories(pcsurface PUBLIC ${CMAKE_SOURCE_DIR}/surface)

# The results file's JSON library is headers only. The cross build searches the
# browser's system root alone, so the build machine's copy of its headers is
# put in a folder of their own: the rest of /usr/include must stay out of reach.
find_path(TK_NLOHMANN_JSON nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(COPY ${TK_NLOHMANN_JSON}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/json-include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${CMAKE_BINARY_DIR}/json-include)

# Each battle is a fresh instance of the program (createTronk), so every run
# starts from the program's first state; the page writes the tronks into its
# file system and keeps tkscore in IndexedDB.
function(tk_web_program target)
  set_target_properties(${target} PROPERTIES SUFFIX ".js")
  # The page's driver: main begins the battle, the page's loop fights it by steps.
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/web/driver.cpp)
  target_link_options(${target} PRIVATE
    -sMODULARIZE=1 -sEXPORT_NAME=createTronk
    -sINVOKE_RUN=0 -sEXIT_RUNTIME=1 -sALLOW_MEMORY_GROWTH=1 -sFORCE_FILESYSTEM=1
    -sEXPORTED_FUNCTIONS=[_main,_malloc] -lidbfs.js
    -sEXPORTED_RUNTIME_METHODS=[FS,ENV,callMain,ccall,stringToUTF8,lengthBytesUTF8,setValue])
endfunction()
