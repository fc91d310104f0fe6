# The layers of src/, bottom to top, and what each may include. Read by the
# top CMakeLists.txt (one static library per top folder, linking the libraries
# of the layers it uses) and by cmake/check_layers.cmake (every #include "..."
# under src/ against this graph, in every build).
#
# karvel_layer(<folder> [USES <folder>...]): the files under src/<folder> form
# a layer that may include its own files and those of the layers it uses,
# directly or through them. A folder inside another layer's folder
# (protocol/karvel) is a layer of its own, built into the library of its top
# folder. Layers that do not use each other, siblings among them, may not
# include each other.
#
# From the top: server over both dialects and metrics; each dialect over the
# shared protocol core; protocol over access; access and metrics over config,
# stats and store; those three over log; log over platform and text.

function(karvel_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "USES")
  set_property(GLOBAL APPEND PROPERTY KARVEL_LAYERS ${folder})
  set_property(GLOBAL PROPERTY KARVEL_LAYER_USES_${folder} ${layer_USES})
endfunction()

karvel_layer(platform)
karvel_layer(text)
# The logger is handed its level and folder at start-up; it reads no settings.
karvel_layer(log USES platform text)
karvel_layer(config USES log)
karvel_layer(stats USES log)
karvel_layer(store USES log)
karvel_layer(access USES config stats store)
karvel_layer(metrics USES config stats store)
# The warm file: the store saved at an orderly end and loaded at start-up.
karvel_layer(warm USES config stats store)
karvel_layer(protocol USES access)
# Each dialect stands on the shared conversation core, neither on the other.
karvel_layer(protocol/karvel USES protocol)
karvel_layer(protocol/memcached USES protocol)
# server/main.cc is the executable; the rest of server/ its library.
karvel_layer(server USES protocol/karvel protocol/memcached metrics warm)

# Sets <out> to every layer that <folder> may include, itself first.
function(karvel_layer_reach folder out)
  set(reach ${folder})
  set(pending ${folder})
  while(pending)
    list(POP_FRONT pending current)
    get_property(uses GLOBAL PROPERTY KARVEL_LAYER_USES_${current})
    foreach(used ${uses})
      if(NOT used IN_LIST reach)
        list(APPEND reach ${used})
        list(APPEND pending ${used})
      endif()
    endforeach()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# Sets <out> to the layer a path under src/ (a folder or a file) belongs to:
# the longest layer folder it lies in; empty when it lies in none.
function(karvel_layer_of path out)
  get_property(layers GLOBAL PROPERTY KARVEL_LAYERS)
  set(found "")
  foreach(layer ${layers})
    string(LENGTH "${layer}" length)
    string(LENGTH "${found}" found_length)
    if(length GREATER found_length)
      string(FIND "${path}/" "${layer}/" at)
      if(at EQUAL 0)
        set(found ${layer})
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
