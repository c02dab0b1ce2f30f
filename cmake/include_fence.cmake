# The fence's text half, run as a build step over one folder's files (-DFOLDER=..., -DFILES=...,
# -DSTAMP=...): an include may not climb out of its folder, nor name another folder's helpers.
# A folder sees only itself and the public faces of the floors below, but a path with ".." (resolved
# beside the including file, or from a root's parent) or an absolute path reaches any file of the
# tree; so every include names its header as "folder/file.h", found through the roots, and a ".."
# segment or a leading "/" is refused. A folder's internal/ headers are its own: "other/internal/x.h"
# is refused however it is spelled ("other//internal/x.h", "./other/internal/x.h"), as the
# compiler's "file not found" would not say why.
# Run as a script, it has no project to set its policies: IN_LIST needs this one.
cmake_policy(SET CMP0057 NEW)
set(refused "")
set(internal "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\2" path
      "${line}")
    # The path without its empty and "." segments, as the compiler reads it.
    string(REPLACE "/" ";" segments "${path}")
    list(REMOVE_ITEM segments "" ".")
    list(JOIN segments "/" normal)
    if(path MATCHES "^/" OR ".." IN_LIST segments)
      string(APPEND refused "\n  ${file}: ${line}")
    elseif(normal MATCHES "^([^/]+)/internal/" AND NOT CMAKE_MATCH_1 STREQUAL FOLDER)
      string(APPEND internal "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "includes that leave their folder (name a header as \"folder/file.h\", "
    "found through the layer's include root):${refused}")
endif()
if(internal)
  message(FATAL_ERROR "includes of another folder's internal/ headers (a folder's public face is "
    "the headers directly in src/<folder>/; move what others need there):${internal}")
endif()
file(TOUCH "${STAMP}")
