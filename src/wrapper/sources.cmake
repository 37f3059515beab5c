# Sources of src/wrapper, relative to this folder.
set(KEL_SOURCES)
