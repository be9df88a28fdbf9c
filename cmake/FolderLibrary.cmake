# One static library from the sources of one folder, for the core's modules
# and the application's areas alike. Its include folder in the build tree
# holds a single link, named after the source folder; a target sees only its
# own folder and those of the libraries it links, so an include that runs
# against the dependency rules does not compile.
function(velk_folder_library target folder)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE" ${ARGN})
  get_filename_component(_name ${folder} NAME)
  file(GLOB _sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.h)
  add_library(${target} STATIC ${_sources})
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/include/${_name})
  file(MAKE_DIRECTORY ${_include})
  file(CREATE_LINK ${folder} ${_include}/${_name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${_include})
  target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
endfunction()
