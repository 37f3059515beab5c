# Sources of src/container, relative to this folder.
set(KEL_SOURCES)
