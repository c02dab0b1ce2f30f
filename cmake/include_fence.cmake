# The fence's second half, run as a build step over one folder's files (-DFILES=..., -DSTAMP=...):
# an include may not climb out of its folder. The include roots admit only the folders of lower
# layers, but a path with ".." (resolved beside the including file, or from a root's parent) or an
# absolute path reaches any file of the tree; so every include names its header as
# "folder/file.h", found through the roots, and a ".." segment or a leading "/" is refused.
set(refused "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\2" path
      "${line}")
    if(path MATCHES "(^|/)\\.\\.(/|$)" OR path MATCHES "^/")
      string(APPEND refused "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(refused)
  message(FATAL_ERROR "includes that leave their folder (name a header as \"folder/file.h\", "
    "found through the layer's include root):${refused}")
endif()
file(TOUCH "${STAMP}")
