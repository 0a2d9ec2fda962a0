# The library is built in four layers, each an object library of its own
# folder: base (portable helpers) <- platform (the OS seam) <- core <- tracker.
# A layer compiles against its own headers and those of the layers below it,
# and nothing else: the repository root is on no layer's include path; each
# layer instead has a folder in the build tree holding links to its own
# headers only (build/layers/core/core -> core/), so an include that runs
# upward, or into the tools and tests, does not compile.
set(TESSAVINE_LAYER_TREES ${PROJECT_BINARY_DIR}/layers)

# tessavine_layer(<target> <layer> [HEADERS <path>...] [PUBLIC <path>...]
#                 [LOWER <target>...] [APART])
# Makes <target> an object library compiled as part of the library, with the
# include tree of <layer>. HEADERS are the layer's own folders (or files),
# relative to the repository root, and PUBLIC its part of the public headers,
# relative to include/; each is linked into the tree under its include name.
# LOWER are the layers it builds on. Every layer library but those marked
# APART is part of the plug-in and of the static library.
function(tessavine_layer target layer)
  cmake_parse_arguments(PARSE_ARGV 2 arg "APART" "" "HEADERS;PUBLIC;LOWER")
  set(tree ${TESSAVINE_LAYER_TREES}/${layer})
  set(links)
  foreach(path IN LISTS arg_HEADERS)
    list(APPEND links "${path}=${PROJECT_SOURCE_DIR}/${path}")
  endforeach()
  foreach(path IN LISTS arg_PUBLIC)
    list(APPEND links "${path}=${PROJECT_SOURCE_DIR}/include/${path}")
  endforeach()
  foreach(link IN LISTS links)
    string(REGEX REPLACE "=.*" "" name "${link}")
    string(REGEX REPLACE "^[^=]*=" "" source "${link}")
    get_filename_component(parent ${tree}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${tree}/${name} SYMBOLIC)
  endforeach()

  add_library(${target} OBJECT)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE VORA_BUILDING_LIBRARY)
  target_include_directories(${target} PUBLIC ${tree})
  target_link_libraries(${target} PUBLIC ${arg_LOWER})
  tessavine_warnings(${target})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
    # Unique-bound symbols would make the plug-in impossible to unload.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  if(NOT arg_APART)
    set_property(GLOBAL APPEND PROPERTY TESSAVINE_LIBRARY_OBJECTS ${target})
  endif()
endfunction()

# Links the objects of every layer library into <target>, with their usage
# requirements as <scope>.
function(tessavine_link_library_objects target scope)
  get_property(objects GLOBAL PROPERTY TESSAVINE_LIBRARY_OBJECTS)
  target_link_libraries(${target} ${scope} ${objects})
endfunction()
