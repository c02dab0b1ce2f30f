# The floors' machinery, run over ZIRM_LAYERS, ZIRM_EXTERNAL_<folder> and src/ (included by
# CMakeLists.txt after it sets them): the folders' libraries, their include roots and fence steps,
# and the functions the programs are declared with.

# The text half of the fence, beside this file.
set(ZIRM_FENCE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/include_fence.cmake)

set(ZIRM_FOLDERS "")
foreach(layer IN LISTS ZIRM_LAYERS)
  separate_arguments(layer_folders UNIX_COMMAND "${layer}")
  foreach(folder IN LISTS layer_folders)
    set(ZIRM_REACH_${folder} ${folder} ${ZIRM_FOLDERS})
  endforeach()
  list(APPEND ZIRM_FOLDERS ${layer_folders})
endforeach()
file(GLOB ZIRM_SRC_ENTRIES LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src
  CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
foreach(entry IN LISTS ZIRM_SRC_ENTRIES)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST ZIRM_FOLDERS)
    message(FATAL_ERROR "src/${entry} has no place in ZIRM_LAYERS")
  endif()
endforeach()

set(ZIRM_LAYER_INCLUDE ${CMAKE_BINARY_DIR}/layer-include)
set(ZIRM_LAYER_FACE ${CMAKE_BINARY_DIR}/layer-face)
file(REMOVE_RECURSE ${ZIRM_LAYER_INCLUDE} ${ZIRM_LAYER_FACE})
# The folders within reach of any of `folders`, and their libraries.
function(zirm_reach out_folders out_libraries)
  set(reach "")
  foreach(folder IN LISTS ARGN)
    list(APPEND reach ${ZIRM_REACH_${folder}})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(libraries "")
  foreach(folder IN LISTS reach)
    if(NOT folder STREQUAL "python")
      list(APPEND libraries zirm_${folder})
    endif()
  endforeach()
  set(${out_folders} ${reach} PARENT_SCOPE)
  set(${out_libraries} ${libraries} PARENT_SCOPE)
endfunction()
# build/layer-include/<name>: a link to each folder of `folders`, whole. The include root of a
# library or program, private to it: the folders of the floors below come only as the public faces
# their libraries export, so another folder's internal/ headers are not there to be named, however
# the path is spelled.
function(zirm_include_root name out_dir)
  set(dir ${ZIRM_LAYER_INCLUDE}/${name})
  file(MAKE_DIRECTORY ${dir})
  foreach(folder IN LISTS ARGN)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${dir}/${folder} SYMBOLIC)
  endforeach()
  set(${out_dir} ${dir} PARENT_SCOPE)
endfunction()
# build/layer-face/<folder>: a folder of links to the public face of `folder`, the headers directly
# in src/<folder>/; what its library exports.
function(zirm_face folder out_dir)
  set(dir ${ZIRM_LAYER_FACE}/${folder})
  file(MAKE_DIRECTORY ${dir}/${folder})
  file(GLOB face CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src/${folder}
    ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
  foreach(header IN LISTS face)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder}/${header} ${dir}/${folder}/${header} SYMBOLIC)
  endforeach()
  set(${out_dir} ${dir} PARENT_SCOPE)
endfunction()
# A program on the libraries of the folders USES names, seeing those folders whole (a test, a
# harness or a benchmark may reach the helpers it exercises) and the public faces of the folders
# below them (those their libraries export).
function(zirm_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  zirm_include_root(${target} dir ${ARG_USES})
  zirm_reach(reach libraries ${ARG_USES})
  target_include_directories(${target} PRIVATE ${dir})
  target_link_libraries(${target} PRIVATE ${libraries})
endfunction()

# The build step that refuses, in every file of src/<folder>, an include that climbs out of its
# folder ("../session/session.h", an absolute path), which the include roots alone cannot stop, and
# an include of another folder's internal/ header, with a message that says why.
# Sets `out_target` to a target that the folder's libraries and programs depend on.
function(zirm_include_fence folder out_target)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.h
    ${CMAKE_SOURCE_DIR}/src/${folder}/*.cc)
  # Ninja makes an output's folder itself; Make (the fuzz build's generator) does not.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/layer-fence)
  set(stamp ${CMAKE_BINARY_DIR}/layer-fence/${folder}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSTAMP=${stamp} -DFOLDER=${folder} "-DFILES=${files}"
      -P ${ZIRM_FENCE_SCRIPT}
    DEPENDS ${files} ${ZIRM_FENCE_SCRIPT}
    COMMENT "Checking the includes of src/${folder}" VERBATIM)
  add_custom_target(zirm_${folder}_fence DEPENDS ${stamp})
  set(${out_target} zirm_${folder}_fence PARENT_SCOPE)
endfunction()

# Each header of `HEADERS` compiled once in one source, against what a program of the same USES sees
# (and what the further `LINK` libraries give), so that a header no source includes cannot reach
# past the floors either.
function(zirm_header_check target)
  cmake_parse_arguments(ARG "" "" "HEADERS;USES;LINK" ${ARGN})
  set(text "")
  foreach(header IN LISTS ARG_HEADERS)
    string(APPEND text "#include \"${header}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layer-headers/${target}.cc CONTENT "${text}")
  add_library(${target} OBJECT ${CMAKE_BINARY_DIR}/layer-headers/${target}.cc)
  zirm_include_root(${target} dir ${ARG_USES})
  zirm_reach(reach libraries ${ARG_USES})
  target_include_directories(${target} PRIVATE ${dir})
  target_link_libraries(${target} PRIVATE ${libraries} ${ARG_LINK})
endfunction()

# Each folder but the binding: a static library of every source in src/<folder>/, internal/ and any
# other subfolder included, but its tests and ZIRM_SOURCES_APART. It compiles against its own root
# (the folder whole) and the faces of the libraries below, which it links; it exports only its own
# face, so the floors above see nothing else of it.
foreach(folder IN LISTS ZIRM_FOLDERS)
  file(GLOB_RECURSE ZIRM_HEADERS_${folder} CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src
    ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
  zirm_include_fence(${folder} ZIRM_FENCE_${folder})
  if(folder STREQUAL "python")
    continue()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  if(ZIRM_SOURCES_APART)
    list(REMOVE_ITEM sources ${ZIRM_SOURCES_APART})
  endif()
  add_library(zirm_${folder} STATIC ${sources})
  add_dependencies(zirm_${folder} ${ZIRM_FENCE_${folder}})
  zirm_include_root(${folder} root ${folder})
  zirm_face(${folder} face)
  target_include_directories(zirm_${folder} PRIVATE ${root} INTERFACE ${face})
  set(below ${ZIRM_REACH_${folder}})
  list(REMOVE_ITEM below ${folder})
  zirm_reach(reach libraries ${below})
  target_link_libraries(zirm_${folder} PUBLIC ${libraries} ${ZIRM_EXTERNAL_${folder}})
  target_compile_options(zirm_${folder} PRIVATE -Wall -Wextra)
  set(headers ${ZIRM_HEADERS_${folder}})
  list(FILTER headers EXCLUDE REGEX "_test_support\\.h$")
  if(headers)
    zirm_header_check(zirm_${folder}_headers HEADERS ${headers} USES ${folder})
  endif()
endforeach()
