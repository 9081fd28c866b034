# Sources of this part of the program are listed here.
set(PELLIX_FILTER_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/filters.cpp
    ${CMAKE_CURRENT_LIST_DIR}/source.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cache.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fix_vfr_pts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resize.cpp
    ${CMAKE_CURRENT_LIST_DIR}/select_every.cpp
    ${CMAKE_CURRENT_LIST_DIR}/depth.cpp
)
