# Sources of src/container, relative to this folder.
set(KEL_SOURCES
  arena.cc
  entry_name.cc
  layout_codec.cc
  envelope.cc
  extent.cc
  element.cc
  file_context.cc
  free_space.cc
  container.cc
  catalog.cc
  catalogue_block.cc
  open_container.cc
  save_catalogue.cc
  examine.cc
)
