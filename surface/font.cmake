# The PC's character glyphs come from Debian's console fonts (console-setup-linux):
# at build time each PSF font is decompressed and turned into a C++ array
# indexed by code page 437 byte. Sets FONT_SOURCE to the generated source.
set(TK_CONSOLEFONTS /usr/share/consolefonts CACHE PATH "Folder of the PSF console fonts")
find_program(TK_GZIP gzip REQUIRED)

# A build for another machine (the browser's) runs a generator built for this one.
set(TK_HOST_PSF2CPP "" CACHE FILEPATH "psf2cpp built for the build machine (cross builds)")
if(TK_HOST_PSF2CPP)
  set(_tk_psf2cpp ${TK_HOST_PSF2CPP})
else()
  add_executable(psf2cpp ${CMAKE_CURRENT_LIST_DIR}/tools/psf2cpp.cpp)
  set(_tk_psf2cpp psf2cpp)
endif()

set(_tk_font_dir ${CMAKE_BINARY_DIR}/fonts)
set(_tk_font_args "")
set(_tk_font_psfs "")
# array name : font file (8x8 for the graphics text and CGA, 8x14 EGA and
# Hercules, 8x16 VGA)
foreach(_tk_spec font8:Lat15-VGA8 font14:Lat15-VGA14 font16:Lat15-VGA16)
  string(REPLACE ":" ";" _tk_parts ${_tk_spec})
  list(GET _tk_parts 0 _tk_name)
  list(GET _tk_parts 1 _tk_file)
  set(_tk_gz ${TK_CONSOLEFONTS}/${_tk_file}.psf.gz)
  if(NOT EXISTS ${_tk_gz})
    message(FATAL_ERROR "${_tk_gz} is missing: install the package console-setup-linux")
  endif()
  set(_tk_psf ${_tk_font_dir}/${_tk_file}.psf)
  add_custom_command(OUTPUT ${_tk_psf}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_tk_font_dir}
    COMMAND sh -c "'${TK_GZIP}' -dc '${_tk_gz}' > '${_tk_psf}'"
    DEPENDS ${_tk_gz}
    COMMENT "Decompressing ${_tk_file}.psf.gz" VERBATIM)
  list(APPEND _tk_font_args ${_tk_name}=${_tk_psf})
  list(APPEND _tk_font_psfs ${_tk_psf})
endforeach()

add_custom_command(OUTPUT ${_tk_font_dir}/font_data.cpp
  COMMAND ${_tk_psf2cpp} ${_tk_font_dir}/font_data.cpp ${_tk_font_args}
  DEPENDS ${_tk_psf2cpp} ${_tk_font_psfs}
  COMMENT "Generating the console glyph tables" VERBATIM)
set(FONT_SOURCE ${_tk_font_dir}/font_data.cpp)
