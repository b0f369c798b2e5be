# Packs every file below DIR into the zip archive OUT, with names relative
# to DIR ("index.html", "assets/index.js") and no entries for directories.
# Usage: cmake -DDIR=<dir> -DOUT=<file.zip> -P zipdir.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
if(NOT EXISTS ${DIR}/index.html)
  message(FATAL_ERROR "zipdir: ${DIR} holds no index.html")
endif()
file(REMOVE ${OUT}.tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}.tmp --format=zip -- ${files}
  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zipdir: packing ${DIR} failed")
endif()
file(RENAME ${OUT}.tmp ${OUT})
