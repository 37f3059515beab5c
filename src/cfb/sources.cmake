# Sources of src/cfb, relative to this folder.
set(KEL_SOURCES
  cfb_format.cc
  cfb_names.cc
  cfb_file.cc
  cfb_tree.cc
  cfb_document.cc
  cfb_copy.cc
  cfb_doc_stream.cc
  cfb_doc_storage.cc
  cfb_stat.cc
  cfb_enum.cc
  cfb_stream.cc
  cfb_storage.cc
  cfb_finding_text.cc
  cfb_examine.cc
  storage_service.cc
)
