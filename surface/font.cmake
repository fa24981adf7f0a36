# Placeholder until the console-font import lands: no generated source.
set(FONT_SOURCE "")
