# Joins the sections of one Python text, kept as files of their own beside a
# `sections.txt` that lists them in order, into the single file that is
# embedded and run as one module.
#   cmake -DDIR=<folder> -DOUTPUT=<file.py> -P join_sections.cmake
file(STRINGS "${DIR}/sections.txt" sections)
set(joined "")
foreach(section IN LISTS sections)
  file(READ "${DIR}/${section}" text)
  string(APPEND joined "${text}")
endforeach()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${joined}" @ONLY)
