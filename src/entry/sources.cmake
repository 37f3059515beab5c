# Sources of src/entry, relative to this folder.
set(KEL_SOURCES)
