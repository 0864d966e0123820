# Helpers shared by the folder CMakeLists files.

# tivra_folder_library(NAME [SUBFOLDERS ...] [LINKS ...]): a static library of every .cpp
# file in the current folder and in the named subfolders. A folder with no sources yet
# gives an interface library, so that targets can already name it.
function(tivra_folder_library name)
  cmake_parse_arguments(ARG "" "" "SUBFOLDERS;LINKS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBFOLDERS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()
